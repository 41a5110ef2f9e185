# Run by ctest (see GTestSuites.cmake): lists the suites of SORVI_GTEST_EXE and writes one add_test
# per suite to SORVI_GTEST_CTEST_FILE.
execute_process(COMMAND "${SORVI_GTEST_EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${SORVI_GTEST_WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SORVI_GTEST_EXE} --gtest_list_tests failed (${rc}):\n${listing}${listing_err}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  # "Suite.  # TypeParam = int" heads a suite; "  Case  # GetParam() = 3" is one of its cases.
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
    set(cases_${suite})
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^(.*/)?DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
      list(APPEND cases_${suite} "${case}")
    endif()
  endif()
endforeach()

# One entry: name, gtest filter, result file, cost.
macro(sorvi_entry name filter file_name cost)
  string(APPEND out
    "add_test([==[${name}]==] [==[${SORVI_GTEST_EXE}]==] [==[--gtest_filter=${filter}]==] "
    "[==[--gtest_output=json:${SORVI_GTEST_RESULTS}/${SORVI_GTEST_PROGRAM}.${file_name}.json]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${SORVI_GTEST_WORKDIR}]==] "
    "LABELS [==[${SORVI_GTEST_LABELS}]==] COST ${cost}")
  if(SORVI_GTEST_TIMEOUT)
    string(APPEND out " TIMEOUT ${SORVI_GTEST_TIMEOUT}")
  endif()
  string(APPEND out ")\n")
endmacro()

set(out "# Written by gtest_suites_list.cmake from ${SORVI_GTEST_EXE}\n")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" file_name)
  set(n ${count_${suite}})
  set(name "${SORVI_GTEST_PREFIX}${suite}")
  # The case count as the cost: ctest starts the long suites first, so none is left running alone
  # at the end of a parallel run.
  list(FIND SORVI_GTEST_PER_CASE "${suite}" per_case)
  if(per_case GREATER -1)
    foreach(case IN LISTS cases_${suite})
      string(MAKE_C_IDENTIFIER "${suite}.${case}" case_file)
      sorvi_entry("${name}.${case}" "${suite}.${case}" "${case_file}" 1)
    endforeach()
  else()
    sorvi_entry("${name}" "${suite}.*" "${file_name}" ${n})
  endif()
endforeach()
file(WRITE "${SORVI_GTEST_CTEST_FILE}" "${out}")

# One ctest entry per GoogleTest suite:
#   sorvi_gtest_suites(TARGET [PREFIX P] LABELS ... [PER_CASE SUITE...])
# The entry's name is the suite's, after PREFIX (which keeps apart suites of one name in two
# programs). The suites named after PER_CASE keep process-wide state that their cases cannot put
# back (a library initialised once per process): each of their cases gets an entry and a process
# of its own, named SUITE.CASE.
#
# The test programs are large and starting one costs far more than most cases do (under the
# sanitizers about a second), so a process per case spent most of a run starting processes. Each
# suite runs in a process of its own, so no suite sees another's state, and a failing run still
# names its case in the output ("[  FAILED  ] Suite.Case"). The suites are listed from the built
# program when ctest starts, so new test files and suites need nothing here. Each suite also
# writes a JSON report to <build>/gtest-results/, from which scripts/test.sh counts the cases.
set(SORVI_GTEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/gtest_suites_list.cmake")

function(sorvi_gtest_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX" "LABELS;PER_CASE" ${ARGN})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(ctest_file "${dir}/${target}_suites.cmake")
  set(include_file "${dir}/${target}_suites_include.cmake")
  set(results "${CMAKE_BINARY_DIR}/gtest-results")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(SORVI_GTEST_EXE [==[$<TARGET_FILE:${target}>]==])
set(SORVI_GTEST_CTEST_FILE [==[${ctest_file}]==])
if(EXISTS \"\${SORVI_GTEST_EXE}\")
  if(NOT EXISTS \"\${SORVI_GTEST_CTEST_FILE}\" OR \"\${SORVI_GTEST_EXE}\" IS_NEWER_THAN \"\${SORVI_GTEST_CTEST_FILE}\"
     OR [==[${include_file}]==] IS_NEWER_THAN \"\${SORVI_GTEST_CTEST_FILE}\"
     OR [==[${SORVI_GTEST_SUITES_SCRIPT}]==] IS_NEWER_THAN \"\${SORVI_GTEST_CTEST_FILE}\")
    set(SORVI_GTEST_PROGRAM [==[${target}]==])
    set(SORVI_GTEST_LABELS [==[${ARG_LABELS}]==])
    set(SORVI_GTEST_WORKDIR [==[${dir}]==])
    set(SORVI_GTEST_RESULTS [==[${results}]==])
    set(SORVI_GTEST_TIMEOUT [==[${ARG_TIMEOUT}]==])
    set(SORVI_GTEST_PREFIX [==[${ARG_PREFIX}]==])
    set(SORVI_GTEST_PER_CASE [==[${ARG_PER_CASE}]==])
    include([==[${SORVI_GTEST_SUITES_SCRIPT}]==])
  endif()
  include(\"\${SORVI_GTEST_CTEST_FILE}\")
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Runs the binding generator twice and compares both outputs with the committed module, so a
# registry change without a regenerated frontend/src/bindings.ts fails.
#   cmake -DBINDGEN=<sorvi_bindgen> -DCOMMITTED=<bindings.ts> -DWORK=<scratch dir> -P check_bindings.cmake
file(MAKE_DIRECTORY "${WORK}")
foreach(run IN ITEMS first second)
  execute_process(COMMAND "${BINDGEN}" "${WORK}/${run}.ts" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sorvi_bindgen failed (${rc})")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/first.ts" "${WORK}/second.ts" RESULT_VARIABLE same_runs)
if(NOT same_runs EQUAL 0)
  message(FATAL_ERROR "two runs of sorvi_bindgen differ")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/first.ts" "${COMMITTED}" RESULT_VARIABLE same_file)
if(NOT same_file EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} is stale: run `build/sorvi_bindgen frontend/src/bindings.ts`")
endif()

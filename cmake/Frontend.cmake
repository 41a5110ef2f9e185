# Builds the web front end with Vite when one of its sources changed and embeds the output.
# A missing toolchain or a failed build fails the whole build: the program never ships without
# its pages.
set(SORVI_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
set(SORVI_FRONTEND_DIST "${CMAKE_BINARY_DIR}/frontend-dist")
if(NOT EXISTS "${SORVI_FRONTEND_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "The front end's packages are missing: run scripts/setup.sh (or `npm ci` in frontend/)")
endif()

file(GLOB_RECURSE SORVI_FRONTEND_SOURCES CONFIGURE_DEPENDS
     "${SORVI_FRONTEND_DIR}/src/*" "${SORVI_FRONTEND_DIR}/public/*")
list(FILTER SORVI_FRONTEND_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$|/src/test/")
set(SORVI_FRONTEND_STAMP "${CMAKE_BINARY_DIR}/frontend-dist.stamp")
add_custom_command(
  OUTPUT "${SORVI_FRONTEND_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E env "SORVI_FRONTEND_OUT=${SORVI_FRONTEND_DIST}"
          "${SORVI_FRONTEND_DIR}/node_modules/.bin/tsc" -p "${SORVI_FRONTEND_DIR}" --noEmit
  COMMAND ${CMAKE_COMMAND} -E env "SORVI_FRONTEND_OUT=${SORVI_FRONTEND_DIST}"
          "${SORVI_FRONTEND_DIR}/node_modules/.bin/vite" build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch "${SORVI_FRONTEND_STAMP}"
  WORKING_DIRECTORY "${SORVI_FRONTEND_DIR}"
  DEPENDS ${SORVI_FRONTEND_SOURCES} "${SORVI_FRONTEND_DIR}/index.html" "${SORVI_FRONTEND_DIR}/vite.config.ts"
          "${SORVI_FRONTEND_DIR}/package-lock.json" "${SORVI_FRONTEND_DIR}/tsconfig.json"
  COMMENT "Building the front end"
  VERBATIM)
add_custom_target(sorvi_frontend DEPENDS "${SORVI_FRONTEND_STAMP}")

function(sorvi_embed_frontend)
  cmake_parse_arguments(EF "" "OUTPUT" "" ${ARGN})
  add_custom_command(
    OUTPUT "${EF_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${SORVI_FRONTEND_DIST} -DOUTPUT=${EF_OUTPUT}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_assets_script.cmake"
    DEPENDS "${SORVI_FRONTEND_STAMP}" "${PROJECT_SOURCE_DIR}/cmake/embed_assets_script.cmake"
    COMMENT "Embedding the front end"
    VERBATIM)
endfunction()

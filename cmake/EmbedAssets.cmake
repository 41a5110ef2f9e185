# Turns every file below a directory into a C++ source that registers it in the embedded
# asset table, so the binary serves its pages without files on disk.
#   sorvi_embed_assets(TARGET name DIR path OUTPUT file.cpp)
function(sorvi_embed_assets)
  cmake_parse_arguments(EA "" "DIR;OUTPUT" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${EA_DIR}/*")
  add_custom_command(
    OUTPUT "${EA_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${EA_DIR} -DOUTPUT=${EA_OUTPUT}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_assets_script.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/embed_assets_script.cmake"
    COMMENT "Embedding assets from ${EA_DIR}")
endfunction()

# How our own targets compile (the bundled engines are added before this and keep their own way).
#
# Unity batches: a target's sources are compiled a few files to a translation unit. Most of a
# file's compile time went to the headers it includes (GoogleTest, JSON, asio, spdlog, GTK and
# WebKit: two thirds of a test file's time was parsing and instantiating them), and a batch pays
# for them once. The files of a batch share their file-local names, so two files of one target
# must not give one name to two file-local things (the compiler stops at the clash); files that
# cannot join a batch at all (X11's macros such as Status and None would reach the next files)
# are marked SKIP_UNITY_BUILD_INCLUSION beside their target.
#
# Precompiled headers: the large outside headers of a target, parsed once per target.
#
# -DSORVI_UNITY_BUILD=OFF / -DSORVI_PRECOMPILED_HEADERS=OFF build each file on its own, which
# shows a file that no longer compiles alone (a missing include hidden by its batch).
option(SORVI_UNITY_BUILD "Compile our targets' sources in unity batches" ON)
set(SORVI_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch")
option(SORVI_PRECOMPILED_HEADERS "Precompile the large outside headers of our targets" ON)

if(SORVI_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${SORVI_UNITY_BATCH_SIZE})
endif()

# lld links our programs several times quicker than the default linker; the sanitizers' test
# program took half a minute to link with it, a quarter of that with lld.
find_program(SORVI_LLD NAMES ld.lld)
option(SORVI_USE_LLD "Link with lld when it is installed" ON)
if(SORVI_USE_LLD AND SORVI_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# sorvi_precompile_headers(TARGET <header>...): angle-bracket headers, e.g. <gtest/gtest.h>.
# Without precompiled headers a unity batch still includes them ahead of every file, as the
# precompiled header would: a file's `using namespace` must not reach the headers (GoogleTest's
# `testing` against ours) when a later file of the batch is the first to include them.
function(sorvi_precompile_headers target)
  if(SORVI_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  elseif(SORVI_UNITY_BUILD)
    list(TRANSFORM ARGN PREPEND "#include " OUTPUT_VARIABLE includes)
    list(JOIN includes "\n" code)
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE "${code}")
  endif()
endfunction()

# sorvi_unity_skip(<source>...): files of this directory that compile on their own.
function(sorvi_unity_skip)
  set_source_files_properties(${ARGN} DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# ccache caches compiles that use a precompiled header only when told that it cannot see the
# macros and time stamps inside it; a launcher of ccache gets that setting for our compiles.
if(SORVI_PRECOMPILED_HEADERS)
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          env "CCACHE_SLOPPINESS=pch_defines,time_macros" "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    endif()
  endforeach()
endif()

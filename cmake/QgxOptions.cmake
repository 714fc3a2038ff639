# Compiler settings shared by every target of the project.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
# Everything is hidden unless marked with QGX_EXPORT.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

find_program(QGX_CCACHE ccache)
if(QGX_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${QGX_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${QGX_CCACHE}")
endif()

option(QGX_UNITY_BUILD "Compile each library's sources in batches (unity builds)" ON)
# Sixteen sources a batch: measured against eight on a library and its test
# program (compiler processor time, both builds at once on the same machine),
# a seventh less to compile, the shared headers' inline code being compiled
# and instrumented half as often (docs/build-and-test.md).
set(QGX_UNITY_BATCH_SIZE 16 CACHE STRING "Sources compiled together in one batch of a unity build")
# Targets whose sources still share file-scope helper names that batches of
# sixteen would put together keep batches of eight, until their helpers have
# names of their own files.
set(QGX_UNITY_BATCH_OF_EIGHT
  qgx_kernels qgx_vm qgx_script
  qgx_platform_tests qgx_core_tests qgx_image_tests qgx_kernels_tests qgx_jit_tests
  qgx_script_tests qgx_vm_bindings_graphics_tests)

set(QGX_SANITIZE "" CACHE STRING "Sanitizers for the whole tree (address,undefined or thread)")

add_compile_options(-Wall -Wextra -ffp-contract=off -fno-strict-aliasing)
if(QGX_WERROR)
  add_compile_options(-Werror)
endif()
if(QGX_SANITIZE)
  add_compile_options(-fsanitize=${QGX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${QGX_SANITIZE})
endif()
# The flag that leaves UndefinedBehaviorSanitizer out of the test programs'
# and fuzz drivers' own sources (see qgx_add_gtest), where the tree has it.
set(QGX_TEST_SOURCES_NO_UBSAN "")
if(QGX_SANITIZE MATCHES "undefined")
  set(QGX_TEST_SOURCES_NO_UBSAN -fno-sanitize=undefined)
endif()
# With fuzz targets in the tree, the libraries carry libFuzzer's coverage
# (qgx_add_library adds it); the test programs' own sources do not need it.
# A tree whose fuzz targets only make the test command's short runs can take
# the edge counters alone: comparison tracing, which guides long runs to the
# magic values of a format, costs a call per comparison and about a fifth of
# the libraries' build. The fuzz tree keeps it.
option(QGX_LIGHT_FUZZ_COVERAGE
  "Instrument the libraries with edge counters only, without comparison tracing" OFF)
set(QGX_COVERAGE_FLAGS "")
if(QGX_BUILD_FUZZERS)
  if(QGX_LIGHT_FUZZ_COVERAGE)
    set(QGX_COVERAGE_FLAGS -fsanitize-coverage=inline-8bit-counters,pc-table)
  else()
    # Edge counters, indirect calls and comparison tracing (trace-cmp).
    set(QGX_COVERAGE_FLAGS -fsanitize=fuzzer-no-link)
  endif()
endif()

# clang links with lld where it is installed: the sanitized test programs are
# large, and lld links them in a fraction of the default linker's time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_program(QGX_LLD ld.lld)
  if(QGX_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

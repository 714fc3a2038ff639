# Helpers that add the project's libraries, tests, benchmarks and fuzz targets.

include(GNUInstallDirs)

# qgx_set_unity_batches(name): the target compiles its sources in batches of
# QGX_UNITY_BATCH_SIZE (of eight for the targets of QGX_UNITY_BATCH_OF_EIGHT).
function(qgx_set_unity_batches name)
  set(size ${QGX_UNITY_BATCH_SIZE})
  if(name IN_LIST QGX_UNITY_BATCH_OF_EIGHT AND size GREATER 8)
    set(size 8)
  endif()
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ${QGX_UNITY_BUILD}
    UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# qgx_add_library(name SOURCES ... DEPENDS ... [NOT_INSTALLED])
# Every library belongs to the development install (cmake/QgxInstall.cmake),
# with what it links, unless NOT_INSTALLED (a program's own library).
function(qgx_add_library name)
  cmake_parse_arguments(A "NOT_INSTALLED" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(NOT A_NOT_INSTALLED)
    set_property(GLOBAL APPEND PROPERTY QGX_INSTALLED_LIBRARIES ${name})
  endif()
  # Headers are included from the Source/ root, in the tree and installed.
  target_include_directories(${name} PUBLIC
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/Source>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qgx>")
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_options(${name} PRIVATE ${QGX_COVERAGE_FLAGS})
  if(A_DEPENDS)
    target_link_libraries(${name} PUBLIC ${A_DEPENDS})
  endif()
  # Libraries compile in batches of sources (unity builds): the inline code
  # of the shared headers is compiled and instrumented once per batch instead
  # of once per file, which halves the sanitizer tree's build. A file's
  # internal helpers therefore need names that no other file of its library
  # uses at file scope. Sources with options of their own build alone.
  qgx_set_unity_batches(${name})
endfunction()

# The platform layer's backend modules (libqgx_platform_gtk.so, ...) are built
# into one folder of the tree; qgx_add_backend_module adds one.
set(QGX_BACKEND_MODULE_DIR "${PROJECT_BINARY_DIR}/lib")

# qgx_add_backend_module(name SOURCES ... DEPENDS ...): the shared module
# libqgx_platform_<name>.so that the platform layer loads on first use. Only
# its entry points are exported.
function(qgx_add_backend_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  set(target qgx_platform_${name})
  add_library(${target} MODULE ${A_SOURCES})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/Source")
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${QGX_BACKEND_MODULE_DIR}")
  if(A_DEPENDS)
    target_link_libraries(${target} PRIVATE ${A_DEPENDS})
  endif()
  # Everything a module calls is its own or its libraries' (sanitizer
  # runtimes are the program's, so this is checked in trees without them).
  if(NOT QGX_SANITIZE)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(GLOBAL APPEND PROPERTY QGX_BACKEND_MODULES ${target})
endfunction()

# qgx_use_backend_modules(name): the program finds the backend modules in
# their folder, relative to its own file, and building it builds them.
function(qgx_use_backend_modules name)
  get_target_property(dir ${name} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  file(RELATIVE_PATH relative "${dir}" "${QGX_BACKEND_MODULE_DIR}")
  if(relative STREQUAL "")
    set(relative ".")
  endif()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}_backend_modules.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT
    "// Generated: the backend modules' folder relative to this program's file.\nextern \"C\" const char* qgxBackendModuleFolder() {\n    return \"@relative@\";\n}\n"
    @ONLY)
  target_sources(${name} PRIVATE "${source}")
  get_property(modules GLOBAL PROPERTY QGX_BACKEND_MODULES)
  if(modules)
    add_dependencies(${name} ${modules})
  endif()
endfunction()

# qgx_add_program(name SOURCES ... DEPENDS ...): a program whose exported
# symbols stay visible to dlsym.
function(qgx_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${A_DEPENDS})
  qgx_use_backend_modules(${name})
endfunction()

# The precompiled header of the test programs, built once for all of them by a
# target of its own with the test sources' flags (each program used to build
# an identical copy). Only definitions common to every program may reach it:
# a program's own definitions are added on its command line.
function(qgx_test_precompiled_header)
  if(TARGET qgx_test_pch)
    return()
  endif()
  find_package(GTest REQUIRED)
  set(anchor "${PROJECT_BINARY_DIR}/qgx_test_pch_anchor.cpp")
  file(CONFIGURE OUTPUT "${anchor}" CONTENT "// Generated: the source of the tests' precompiled header target.\n")
  add_library(qgx_test_pch OBJECT "${anchor}")
  # Compiled as the programs' sources are: position-independent executable code.
  set_target_properties(qgx_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(qgx_test_pch PRIVATE -fPIE)
  target_link_libraries(qgx_test_pch PRIVATE GTest::gtest GTest::gmock)
  if(QGX_TEST_SOURCES_O0)
    target_compile_options(qgx_test_pch PRIVATE -O0 ${QGX_TEST_SOURCES_NO_UBSAN})
  endif()
  target_precompile_headers(qgx_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory>
    <string> <thread> <vector>)
endfunction()

# qgx_add_gtest(name [SOURCES ...] DEPENDS ... [SHARDS n]): one GoogleTest
# executable per library, with the common main of tests/support/test_main.cpp. CTest runs it as n entries (name/0 ... name/n-1),
# each one process running every n-th test case through GoogleTest's
# sharding, so the cases spread over the cores without a process per case.
# A failing case is named in its entry's output. The test programs' own
# sources are compiled without optimisation (the libraries under test keep
# the tree's flags) and share one precompiled header of GoogleTest, GoogleMock
# and the standard library.
function(qgx_add_gtest name)
  cmake_parse_arguments(A "" "SHARDS;REAL_TIME;REAL_HEAP" "SOURCES;DEPENDS" ${ARGN})
  if(NOT A_SHARDS)
    set(A_SHARDS 2)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} "${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp" ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${A_DEPENDS} GTest::gtest GTest::gmock)
  qgx_use_backend_modules(${name})
  target_compile_definitions(${name} PRIVATE
    QGX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QGX_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(QGX_TEST_SOURCES_O0)
    # The libraries under test keep every sanitizer; the test programs' own
    # sources are checked by AddressSanitizer alone (UndefinedBehaviorSanitizer
    # made them two fifths slower to build).
    target_compile_options(${name} PRIVATE -O0 ${QGX_TEST_SOURCES_NO_UBSAN})
  endif()
  qgx_test_precompiled_header()
  target_precompile_headers(${name} REUSE_FROM qgx_test_pch)
  # Batched like the libraries (see qgx_add_library): a test file's
  # file-scope helpers need names of the file's own.
  qgx_set_unity_batches(${name})
  # REAL_TIME names the tests (a gtest filter) that measure what a real-time
  # clock produced: they run on their own, after the rest, so that the load
  # of the other tests does not decide their result.
  # The OpenGL tests' shader cache, shared by every test program of the tree:
  # a program that one shard compiled on the software driver is read back by
  # the next instead of being compiled again.
  # GTEST_BRIEF: a shard prints only its failures and its summary, so the log
  # of a failed run shows the failure rather than pages of passed cases.
  set(shared_env "QGX_TEST_SHADER_CACHE=${PROJECT_BINARY_DIR}/test-shader-cache;GTEST_BRIEF=1")
  set(shard_filter "")
  set(excluded "")
  if(A_REAL_TIME)
    list(APPEND excluded "${A_REAL_TIME}")
  endif()
  # REAL_HEAP names the tests (a gtest filter) of the engine heap's own
  # segments, free lists and thread caches: with AddressSanitizer the other
  # tests run on the heap the sanitizer sees (each block a block of the C
  # allocator), these on the real heap (QGX_ENGINE_HEAP=real), in an entry
  # of their own.
  if(A_REAL_HEAP)
    list(APPEND excluded "${A_REAL_HEAP}")
    add_test(NAME ${name}/real_heap COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}/real_heap PROPERTIES
      TIMEOUT 900
      LABELS gtest
      ENVIRONMENT "GTEST_FILTER=${A_REAL_HEAP};QGX_ENGINE_HEAP=real;${shared_env}")
  endif()
  if(excluded)
    list(JOIN excluded ":" excluded)
    set(shard_filter ";GTEST_FILTER=-${excluded}")
  endif()
  if(A_REAL_TIME)
    add_test(NAME ${name}/real_time COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}/real_time PROPERTIES
      TIMEOUT 900
      LABELS gtest
      RUN_SERIAL TRUE
      ENVIRONMENT "GTEST_FILTER=${A_REAL_TIME};${shared_env}")
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}/${i} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}/${i} PROPERTIES
      TIMEOUT 900
      LABELS gtest
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}${shard_filter};${shared_env}")
  endforeach()
endfunction()

# qgx_add_benchmark(name SOURCES ... DEPENDS ...)
function(qgx_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench")
  target_link_libraries(${name} PRIVATE ${A_DEPENDS} benchmark::benchmark)
  qgx_use_backend_modules(${name})
endfunction()

# qgx_add_fuzzer(name SOURCES ... DEPENDS ...): a libFuzzer target. Its
# sources become an object library of that name, with its entry points renamed
# (qgx_fuzz_one_<name>, qgx_fuzz_init_<name>); every target links into one
# program, qgx_fuzz, which runs the target its own name (a link named after
# the target) chooses. Link libraries and include folders are given to the
# target by name as to any other.
function(qgx_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  # In the test tree (short runs) the target's own file, a driver of the
  # libraries that keep their optimisation, is compiled unoptimised: a fifth
  # faster to build. The fuzz tree of long runs keeps it optimised.
  if(QGX_TEST_SOURCES_O0 AND QGX_BUILD_TESTS)
    target_compile_options(${name} PRIVATE -O0 ${QGX_TEST_SOURCES_NO_UBSAN})
  endif()
  target_compile_definitions(${name} PRIVATE LLVMFuzzerTestOneInput=qgx_fuzz_one_${name}
                                             LLVMFuzzerInitialize=qgx_fuzz_init_${name})
  target_link_libraries(${name} PRIVATE ${A_DEPENDS})
endfunction()

# qgx_collect_link_targets(target out): every target that `target` links,
# directly or through another target, appended to the list `out`.
function(qgx_collect_link_targets target out)
  set(seen ${${out}})
  get_target_property(public ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(private ${target} LINK_LIBRARIES)
  foreach(library IN LISTS public private)
    if(TARGET ${library} AND NOT library IN_LIST seen)
      list(APPEND seen ${library})
      qgx_collect_link_targets(${library} seen)
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# qgx_write_layer_map(file): for every library, module and program of the
# tree, its sources and every target it links (directly or not), for
# scripts/check-layers.py. Called once every folder has been added.
function(qgx_write_layer_map file)
  set(directories "${PROJECT_SOURCE_DIR}")
  set(targets "")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(more DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${more})
    get_property(here DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${here})
  endwhile()
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set(linked "")
    qgx_collect_link_targets(${target} linked)
    list(FILTER linked INCLUDE REGEX "^[A-Za-z0-9_.-]+$")
    get_target_property(directory ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    string(APPEND text "target ${target}\n")
    string(JOIN " " linked_text ${linked})
    string(APPEND text "links ${linked_text}\n")
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${directory}" NORMALIZE OUTPUT_VARIABLE path)
      string(APPEND text "source ${path}\n")
    endforeach()
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()

# Helpers that add the project's libraries, tests, benchmarks and fuzz targets.

# qgx_add_library(name SOURCES ... DEPENDS ...)
function(qgx_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Source")
  if(A_DEPENDS)
    target_link_libraries(${name} PUBLIC ${A_DEPENDS})
  endif()
endfunction()

# qgx_add_program(name SOURCES ... DEPENDS ...): a program whose exported
# symbols stay visible to dlsym.
function(qgx_add_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${A_DEPENDS})
endfunction()

# qgx_add_gtest(name SOURCES ... DEPENDS ...): one GoogleTest executable
# per library, each test case registered with CTest.
function(qgx_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${A_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    QGX_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    QGX_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
endfunction()

# qgx_add_benchmark(name SOURCES ... DEPENDS ...)
function(qgx_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPENDS} benchmark::benchmark)
endfunction()

# qgx_add_fuzzer(name SOURCES ... DEPENDS ...): a libFuzzer target.
function(qgx_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPENDS})
endfunction()

include(GoogleTest)

# karvost_library(<target> DIR <folder under src> [EXCLUDE <sub>...] [DEPS <libs>...])
# One static library per subsystem; sources are picked up from the folder, so
# adding a file needs no edit here. A folder without sources is an error.
function(karvost_library target)
  cmake_parse_arguments(A "" "DIR" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${A_DIR}/*.cpp)
  foreach(ex ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/src/${A_DIR}/${ex}/")
  endforeach()
  if(NOT srcs)
    message(FATAL_ERROR "karvost_library(${target}): no sources under src/${A_DIR}")
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS})
endfunction()

# What every test process runs with: one OpenMP, BLAS and LibTorch thread
# unless the test sets its own count, and idle OpenMP threads that sleep
# instead of spinning, so that the processes ctest starts side by side do
# not starve each other.
set(KARVOST_TEST_ENVIRONMENT
  OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE)
# Seconds one test may take before ctest stops it; the sanitizers make the
# code several times slower.
if(KARVOST_SANITIZE)
  set(KARVOST_TEST_TIMEOUT 900)
else()
  set(KARVOST_TEST_TIMEOUT 300)
endif()

# karvost_tests(<folder> [TORCH] [TIMEOUT <seconds>] [DEPS <libs>...]): one
# GoogleTest binary per subsystem from tests/<folder>/*.cpp, each test
# registered with ctest, labelled, and run with KARVOST_TEST_ENVIRONMENT.
# TORCH marks a binary that links LibTorch: its main also sets the tensor
# library's thread count.
function(karvost_tests folder)
  cmake_parse_arguments(A "TORCH" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "karvost_tests(${folder}): no tests under tests/${folder}")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT ${KARVOST_TEST_TIMEOUT})
  endif()
  set(main karvost_test_main)
  if(A_TORCH)
    set(main karvost_test_main_torch)
  endif()
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${A_DEPS} karvost_test_support ${main} GTest::gtest)
  # Suites named DISABLED_ hold the child-process halves of tests: their
  # parent tests run them, ctest does not list them. Every parameterised
  # suite names its cases, so ctest shows those names and not the values.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_FILTER "-DISABLED_*"
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${folder} TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # A list-valued property does not survive the discovery script's argument
  # passing, so the environment is set by a script that ctest reads after
  # the discovered tests.
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(CONFIGURE OUTPUT ${env_script} CONTENT [[
if(DEFINED @target@_TESTS)
  set_tests_properties(${@target@_TESTS} PROPERTIES ENVIRONMENT "@KARVOST_TEST_ENVIRONMENT@")
endif()
]] @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()

# karvost_bench(<folder> [DEPS <libs>...]): one Google Benchmark binary per
# subsystem from bench/<folder>/*.cpp.
function(karvost_bench folder)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${folder}/*.cpp)
  if(NOT srcs)
    message(FATAL_ERROR "karvost_bench(${folder}): no benchmarks under bench/${folder}")
  endif()
  add_executable(bench_${folder} ${srcs})
  target_link_libraries(bench_${folder} PRIVATE ${A_DEPS} karvost_test_support benchmark::benchmark)
endfunction()

include(GoogleTest)

# karvost_library(<target> DIR <folder under src> [EXCLUDE <sub>...] [DEPS <libs>...])
# One static library per subsystem; sources are picked up from the folder, so
# adding a file needs no edit here.
function(karvost_library target)
  cmake_parse_arguments(A "" "DIR" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${A_DIR}/*.cpp)
  foreach(ex ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/src/${A_DIR}/${ex}/")
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
endfunction()

# karvost_tests(<folder> [DEPS <libs>...]): one GoogleTest binary per subsystem
# from tests/<folder>/*.cpp, each test registered with ctest and labelled.
function(karvost_tests folder)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${A_DEPS} karvost_test_support karvost_test_main GTest::gtest)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${folder}
    DISCOVERY_TIMEOUT 60)
endfunction()

# karvost_bench(<folder> [DEPS <libs>...]): one Google Benchmark binary per
# subsystem from bench/<folder>/*.cpp.
function(karvost_bench folder)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(bench_${folder} ${srcs})
  target_link_libraries(bench_${folder} PRIVATE ${A_DEPS} karvost_test_support benchmark::benchmark)
endfunction()

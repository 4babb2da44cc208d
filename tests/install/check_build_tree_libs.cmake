# The build tree's program finds libduckdb beside it (build/lib, through
# $ORIGIN/../lib), never in the builder's own cache folder, so that every
# user of the machine can run it.
#
#   cmake -DBUILD_DIR=<build> -DDUCKDB_DIR=<folder the library came from> -P check_build_tree_libs.cmake
foreach(var BUILD_DIR DUCKDB_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(program ${BUILD_DIR}/bin/karvost)
if(NOT EXISTS ${BUILD_DIR}/lib/libduckdb.so)
  message(FATAL_ERROR "no copy of libduckdb.so in ${BUILD_DIR}/lib")
endif()

execute_process(COMMAND readelf -d ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed (${rc}): ${err}")
endif()
string(REGEX MATCH "R(UN)?PATH\\)[^\n]*\\[([^]]*)\\]" found "${dynamic}")
set(runpath "${CMAKE_MATCH_2}")
if(NOT runpath MATCHES "\\$ORIGIN/\\.\\./lib")
  message(FATAL_ERROR "the program's run path does not hold $ORIGIN/../lib: ${runpath}")
endif()
if(runpath MATCHES "${DUCKDB_DIR}")
  message(FATAL_ERROR "the program's run path reaches into ${DUCKDB_DIR}: ${runpath}")
endif()

# The library the loader picks, in a user's environment.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd ${program}
  RESULT_VARIABLE rc OUTPUT_VARIABLE libs ERROR_VARIABLE err)
string(REGEX MATCH "libduckdb\\.so => ([^ ]+)" found "${libs}")
get_filename_component(picked "${CMAKE_MATCH_1}" REALPATH)
get_filename_component(expected "${BUILD_DIR}/lib/libduckdb.so" REALPATH)
if(NOT picked STREQUAL expected)
  message(FATAL_ERROR "libduckdb.so is taken from '${picked}', not from ${expected}:\n${libs}")
endif()

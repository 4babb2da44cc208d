# Installs the build tree into a fresh prefix and runs the installed program
# as a process: it must start without the build tree (libduckdb found beside
# it, package data found in the installed layout) and answer --help and
# --version.
#
#   cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DSOURCE_DIR=<source> -P check_install.cmake
foreach(var BUILD_DIR PREFIX SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

set(program ${PREFIX}/bin/karvost)
foreach(file ${program} ${PREFIX}/lib/libduckdb.so ${PREFIX}/share/karvost/data/consts/modification.tsv)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# The stand-in vendor assemblies are test fixtures: none is installed, so an
# installed program without the makers' own assemblies disables their
# readers instead of reading only our fixture formats.
file(GLOB_RECURSE standins ${PREFIX}/*ThermoFisher.*.dll ${PREFIX}/*OpenMcdf*.dll ${PREFIX}/*Clearcore2.*.dll)
if(standins)
  message(FATAL_ERROR "stand-in vendor assemblies installed: ${standins}")
endif()

# The environment of a user's shell, not of the build: no library path, no
# data folder override; the prefix as working directory.
set(clean_env ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=KARVOST_DATA_DIR)

# The installed program must load the installed libduckdb, not the one the
# build tree links against.
execute_process(COMMAND ${clean_env} ldd ${program}
  RESULT_VARIABLE rc OUTPUT_VARIABLE ldd_out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${program} failed (${rc}):\n${ldd_out}\n${err}")
endif()
string(REGEX MATCH "libduckdb\\.so => ([^ \n]+)" _ "${ldd_out}")
set(loaded "${CMAKE_MATCH_1}")
if(loaded)
  file(REAL_PATH "${loaded}" loaded)
endif()
file(REAL_PATH ${PREFIX}/lib/libduckdb.so installed)
if(NOT loaded STREQUAL installed)
  message(FATAL_ERROR "installed program does not load ${installed}:\n${ldd_out}")
endif()

file(STRINGS ${SOURCE_DIR}/src/foundation/version.h version_line REGEX "APP_VERSION = \"")
string(REGEX MATCH "\"([^\"]+)\"" _ "${version_line}")
set(version ${CMAKE_MATCH_1})

function(run_installed expected_pattern)
  execute_process(COMMAND ${clean_env} ${program} ${ARGN}
    WORKING_DIRECTORY ${PREFIX}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "karvost ${ARGN} exited with ${rc}:\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "${expected_pattern}")
    message(FATAL_ERROR "karvost ${ARGN} printed\n${out}\n${err}\nexpected: ${expected_pattern}")
  endif()
endfunction()

string(REPLACE "." "\\." version_pattern "${version}")
run_installed("^karvost ${version_pattern}\n$" --version)
run_installed("Usage: karvost.*  run .*--version" --help)

# An unknown command still fails, with the list of commands.
execute_process(COMMAND ${clean_env} ${program} no-such-command
  WORKING_DIRECTORY ${PREFIX} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "Unknown command: no-such-command\n\nAvailable commands:")
  message(FATAL_ERROR "karvost no-such-command exited with ${rc}:\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})

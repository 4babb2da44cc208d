# Third-party libraries, all from Debian packages except DuckDB (npm artefact
# unpacked by setup.sh into a cache folder outside the tree).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
# MS-Numpress, the encoding of mzML peak arrays (Debian's libmsnumpress-dev
# ships the header and library without a CMake or pkg-config file).
find_path(MSNUMPRESS_INCLUDE_DIR libmsnumpress/MSNumpress.hpp REQUIRED)
find_library(MSNUMPRESS_LIBRARY msnumpress REQUIRED)
if(NOT TARGET karvost_msnumpress)
  add_library(karvost_msnumpress UNKNOWN IMPORTED)
  set_target_properties(karvost_msnumpress PROPERTIES
    IMPORTED_LOCATION ${MSNUMPRESS_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${MSNUMPRESS_INCLUDE_DIR})
endif()
find_package(SQLite3 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(CURL REQUIRED)
# The desktop window.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
if(KARVOST_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KARVOST_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# The embedded .NET runtime of the vendor-file bridges, and the C# compiler
# that builds our own assemblies.
pkg_check_modules(MONO REQUIRED IMPORTED_TARGET mono-2)
find_program(KARVOST_MCS mcs REQUIRED)
find_package(HDF5 REQUIRED COMPONENTS C)
if(NOT TARGET karvost_hdf5)
  add_library(karvost_hdf5 INTERFACE)
  target_include_directories(karvost_hdf5 INTERFACE ${HDF5_INCLUDE_DIRS})
  target_link_libraries(karvost_hdf5 INTERFACE ${HDF5_C_LIBRARIES})
  target_compile_definitions(karvost_hdf5 INTERFACE ${HDF5_DEFINITIONS})
endif()

# XGBoost (C API) for the gradient-boosted FDR classifier, and OpenSSL's
# libcrypto for SHA-256 digests.
find_path(XGBOOST_INCLUDE_DIR xgboost/c_api.h REQUIRED)
find_library(XGBOOST_LIBRARY xgboost REQUIRED)
if(NOT TARGET karvost_xgboost)
  add_library(karvost_xgboost UNKNOWN IMPORTED)
  set_target_properties(karvost_xgboost PROPERTIES
    IMPORTED_LOCATION ${XGBOOST_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${XGBOOST_INCLUDE_DIR})
endif()
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

# LibTorch: only the targets that really need it link it.
find_package(Torch REQUIRED)
if(NOT TARGET karvost_torch)
  add_library(karvost_torch INTERFACE)
  target_link_libraries(karvost_torch INTERFACE ${TORCH_LIBRARIES})
  target_include_directories(karvost_torch INTERFACE ${TORCH_INCLUDE_DIRS})
endif()

# ONNX Runtime C API, optional: the ONNX back ends of the predictors open the
# library at run time (dlopen), so nothing links it and a build or machine
# without it still builds and runs, with those back ends unavailable. The
# header (setup.sh fetches it with the library) fixes the C API version the
# code asks for; a library serves every older version, so the library may be
# newer than the header. Used by karvost_spectro only.
set(KARVOST_ONNXRUNTIME_DIR "" CACHE PATH
  "Folder with include/onnxruntime_c_api.h and lib/libonnxruntime.so.1 (default: ~/.cache/karvost/onnxruntime)")
set(karvost_ort_dir "${KARVOST_ONNXRUNTIME_DIR}")
if(NOT karvost_ort_dir)
  set(karvost_ort_dir "$ENV{HOME}/.cache/karvost/onnxruntime")
endif()
add_library(karvost_onnxruntime INTERFACE)
set(karvost_ort_config_dir ${CMAKE_BINARY_DIR}/generated/onnxruntime)
if(EXISTS ${karvost_ort_dir}/include/onnxruntime_c_api.h)
  set(karvost_ort_library "${karvost_ort_dir}/lib/libonnxruntime.so.1")
  if(NOT EXISTS ${karvost_ort_library})
    message(STATUS "ONNX Runtime: header found, ${karvost_ort_library} missing; the library is looked up at run time")
  else()
    # Ask the library whether it serves the header's C API version (checked
    # again only when the library file changes).
    file(TIMESTAMP ${karvost_ort_library} ort_stamp "%s")
    if(NOT KARVOST_ONNXRUNTIME_CHECKED STREQUAL "${karvost_ort_library}@${ort_stamp}")
      set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/onnxruntime_version)
      file(WRITE ${probe_dir}/onnxruntime_version.c
        "#include <stdio.h>\n#include \"onnxruntime_c_api.h\"\n"
        "int main(void) { const OrtApiBase* b = OrtGetApiBase(); printf(\"%s\", b->GetVersionString());\n"
        "  return b->GetApi(ORT_API_VERSION) ? 0 : 2; }\n")
      try_run(ort_run ort_compiled ${probe_dir}/build ${probe_dir}/onnxruntime_version.c
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${karvost_ort_dir}/include"
        LINK_LIBRARIES ${karvost_ort_library}
        LINK_OPTIONS "-Wl,-rpath,${karvost_ort_dir}/lib"
        COMPILE_OUTPUT_VARIABLE ort_compile_log
        RUN_OUTPUT_VARIABLE ort_found_version)
      if(NOT ort_compiled OR NOT ort_run EQUAL 0)
        message(WARNING "ONNX Runtime ${ort_found_version} at ${karvost_ort_library} does not serve the C API "
          "version of ${karvost_ort_dir}/include/onnxruntime_c_api.h; the ONNX back ends will be unavailable "
          "(run ./setup.sh)")
      else()
        message(STATUS "ONNX Runtime ${ort_found_version}: ${karvost_ort_library}")
        set(KARVOST_ONNXRUNTIME_CHECKED "${karvost_ort_library}@${ort_stamp}" CACHE INTERNAL "")
      endif()
    endif()
  endif()
  file(CONFIGURE OUTPUT ${karvost_ort_config_dir}/karvost_onnxruntime_config.h
    CONTENT "#pragma once\n// Written by cmake: the ONNX Runtime library the build found.\n#define KARVOST_ONNXRUNTIME_LIBRARY \"@karvost_ort_library@\"\n" @ONLY)
  target_include_directories(karvost_onnxruntime INTERFACE ${karvost_ort_dir}/include ${karvost_ort_config_dir})
else()
  message(STATUS "ONNX Runtime: not found in ${karvost_ort_dir}; the ONNX back ends are left out")
endif()

# DuckDB C API. The library and its header come from one release (setup.sh
# fetches both); a library of another release is refused here, since the
# header's structs and enums must be the ones the library was built with.
set(KARVOST_DUCKDB_VERSION "v1.4.4")
if(NOT KARVOST_DUCKDB_DIR)
  message(FATAL_ERROR "KARVOST_DUCKDB_DIR is not set; run ./setup.sh")
endif()
find_library(DUCKDB_LIBRARY duckdb PATHS ${KARVOST_DUCKDB_DIR}/lib NO_DEFAULT_PATH REQUIRED)
if(NOT EXISTS ${KARVOST_DUCKDB_DIR}/include/duckdb.h)
  message(FATAL_ERROR "${KARVOST_DUCKDB_DIR}/include/duckdb.h is missing; run ./setup.sh")
endif()
# Ask the library itself for its release; checked again only when the
# library file changes.
file(TIMESTAMP ${DUCKDB_LIBRARY} duckdb_stamp "%s")
if(NOT KARVOST_DUCKDB_CHECKED STREQUAL "${DUCKDB_LIBRARY}@${duckdb_stamp}")
  set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/duckdb_version)
  file(WRITE ${probe_dir}/duckdb_version.c
    "#include <stdio.h>\n#include \"duckdb.h\"\n"
    "int main(void) { puts(duckdb_library_version()); return 0; }\n")
  get_filename_component(duckdb_lib_dir ${DUCKDB_LIBRARY} DIRECTORY)
  try_run(duckdb_run duckdb_compiled ${probe_dir}/build ${probe_dir}/duckdb_version.c
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${KARVOST_DUCKDB_DIR}/include"
    LINK_LIBRARIES ${DUCKDB_LIBRARY}
    LINK_OPTIONS "-Wl,-rpath,${duckdb_lib_dir}"
    COMPILE_OUTPUT_VARIABLE duckdb_compile_log
    RUN_OUTPUT_VARIABLE duckdb_found_version)
  string(STRIP "${duckdb_found_version}" duckdb_found_version)
  if(NOT duckdb_compiled OR NOT duckdb_run EQUAL 0)
    message(FATAL_ERROR "Cannot run a program against ${DUCKDB_LIBRARY}:\n${duckdb_compile_log}")
  endif()
  if(NOT duckdb_found_version STREQUAL KARVOST_DUCKDB_VERSION)
    message(FATAL_ERROR "${DUCKDB_LIBRARY} is DuckDB ${duckdb_found_version}, but this tree is "
      "built against DuckDB ${KARVOST_DUCKDB_VERSION}; run ./setup.sh")
  endif()
  message(STATUS "DuckDB ${duckdb_found_version}: ${DUCKDB_LIBRARY}")
  set(KARVOST_DUCKDB_CHECKED "${DUCKDB_LIBRARY}@${duckdb_stamp}" CACHE INTERNAL "")
endif()
# The build tree's programs find libduckdb beside them, as the installed
# ones do: a copy in build/lib, never the builder's own cache folder, which
# other users of the machine may not reach.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
file(COPY_FILE ${DUCKDB_LIBRARY} ${CMAKE_BINARY_DIR}/lib/libduckdb.so ONLY_IF_DIFFERENT)
add_library(karvost_duckdb SHARED IMPORTED)
set_target_properties(karvost_duckdb PROPERTIES
  IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/lib/libduckdb.so
  IMPORTED_NO_SONAME TRUE
  INTERFACE_INCLUDE_DIRECTORIES ${KARVOST_DUCKDB_DIR}/include)
set(CMAKE_BUILD_RPATH "$ORIGIN/../lib" ${CMAKE_BINARY_DIR}/lib)
# The installed program finds libduckdb (installed beside its other
# libraries) relative to itself.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
install(FILES ${DUCKDB_LIBRARY} DESTINATION lib)

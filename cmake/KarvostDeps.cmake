# Third-party libraries, all from Debian packages except DuckDB (npm artefact
# unpacked by setup.sh into a cache folder outside the tree).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_package(HDF5 REQUIRED COMPONENTS C)
if(NOT TARGET karvost_hdf5)
  add_library(karvost_hdf5 INTERFACE)
  target_include_directories(karvost_hdf5 INTERFACE ${HDF5_INCLUDE_DIRS})
  target_link_libraries(karvost_hdf5 INTERFACE ${HDF5_C_LIBRARIES})
  target_compile_definitions(karvost_hdf5 INTERFACE ${HDF5_DEFINITIONS})
endif()

# LibTorch: only the targets that really need it link it.
find_package(Torch REQUIRED)
if(NOT TARGET karvost_torch)
  add_library(karvost_torch INTERFACE)
  target_link_libraries(karvost_torch INTERFACE ${TORCH_LIBRARIES})
  target_include_directories(karvost_torch INTERFACE ${TORCH_INCLUDE_DIRS})
endif()

# DuckDB C API.
if(NOT KARVOST_DUCKDB_DIR)
  message(FATAL_ERROR "KARVOST_DUCKDB_DIR is not set; run ./setup.sh")
endif()
find_library(DUCKDB_LIBRARY duckdb PATHS ${KARVOST_DUCKDB_DIR}/lib NO_DEFAULT_PATH REQUIRED)
add_library(karvost_duckdb SHARED IMPORTED)
set_target_properties(karvost_duckdb PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_LIBRARY}
  IMPORTED_NO_SONAME TRUE
  INTERFACE_INCLUDE_DIRECTORIES ${KARVOST_DUCKDB_DIR}/include)
set(CMAKE_BUILD_RPATH ${KARVOST_DUCKDB_DIR}/lib ${CMAKE_BINARY_DIR}/lib)

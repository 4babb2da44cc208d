# The stand-in assemblies: our C# under the vendors' file names, reading only
# our synthetic fixture formats (standin/FIXTURE_FORMAT.md,
# standin_sciex/FIXTURE_FORMAT.md). They are test fixtures: built into the
# build tree where the bridges look for the makers' assemblies, for the tests,
# the benchmarks and the raw-file example, which all need the test support
# library, and never installed. An installed program finds the makers' own
# assemblies where the user puts them, and without them disables the reader
# with its one warning.
include(${CMAKE_SOURCE_DIR}/cmake/KarvostDotnet.cmake)

add_custom_target(karvost_standin_assemblies)

# Framework assemblies the stand-ins may use.
set(karvost_dotnet_system System System.Core System.Data System.Xml System.Configuration)

# The Thermo stand-ins, into <build>/dll/net4, in the order the bridge loads
# them, each referencing the ones before it. The data assembly compiles the
# enumerations that the bridge's build generates from its table.
set(karvost_thermo_assemblies
  ThermoFisher.CommonCore.Data
  ThermoFisher.CommonCore.RawFileReader
  ThermoFisher.CommonCore.MassPrecisionEstimator
  ThermoFisher.CommonCore.BackgroundSubtraction
  OpenMcdf
  OpenMcdf.Extensions)
get_property(karvost_generated_ThermoFisher.CommonCore.Data GLOBAL PROPERTY KARVOST_VENDOR_ENUMS_CSHARP)
set(karvost_built_assemblies "")
foreach(stem ${karvost_thermo_assemblies})
  karvost_dotnet_assembly(${stem} SOURCES ${CMAKE_CURRENT_LIST_DIR}/standin/${stem}
    GENERATED ${karvost_generated_${stem}}
    REFERENCES ${karvost_built_assemblies} SYSTEM ${karvost_dotnet_system})
  list(APPEND karvost_built_assemblies ${stem})
  karvost_dotnet_target_name(${stem} target)
  add_dependencies(karvost_standin_assemblies ${target})
endforeach()
add_dependencies(karvost_dotnet_ThermoFisher_CommonCore_Data karvost_vendor_enums)

# The SCIEX stand-ins, into the folder "extensions" beside the bridge's own
# WIFF support assembly.
get_property(karvost_sciex_dir GLOBAL PROPERTY KARVOST_SCIEX_EXTENSIONS_DIR)
karvost_dotnet_assembly(Clearcore2.Data
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/standin_sciex/Clearcore2.Data
  OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System System.Core)
karvost_dotnet_assembly(Clearcore2.Data.AnalystDataProvider
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/standin_sciex/Clearcore2.Data.AnalystDataProvider
  REFERENCES Clearcore2.Data OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System)
add_dependencies(karvost_standin_assemblies karvost_dotnet_Clearcore2_Data
  karvost_dotnet_Clearcore2_Data_AnalystDataProvider)

# Whatever uses the test support library (the tests and the benchmarks), and
# the example writer, whose raw-file form they read, find the stand-ins built
# beside the programs.
add_dependencies(karvost_test_support karvost_standin_assemblies)
add_dependencies(karvost_make_example karvost_standin_assemblies)

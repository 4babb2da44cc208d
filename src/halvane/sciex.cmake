# The SCIEX bridge's assemblies, compiled into the folder "extensions" beside
# the program, where the bridge loads them from: <build>/lib/extensions in a
# build tree (the programs live in <build>/bin), <prefix>/lib/extensions when
# installed. The WIFF support assembly is ours and installed with the
# program. Two more stand in for the maker's data provider assemblies and read
# our synthetic fixture files (standin_sciex/FIXTURE_FORMAT.md): like the
# Thermo stand-ins they are built for the tests only and never installed;
# the maker's own files put in their place read real ".wiff" runs.
set(karvost_sciex_dir ${CMAKE_BINARY_DIR}/lib/extensions)
karvost_dotnet_assembly(Karvost.WiffSupport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sciex/WiffSupport
  OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System)
add_dependencies(karvost_halvane karvost_dotnet_Karvost_WiffSupport)
get_property(karvost_wiff_support_dll GLOBAL PROPERTY KARVOST_DOTNET_Karvost.WiffSupport_DLL)
install(FILES ${karvost_wiff_support_dll} DESTINATION lib/extensions)

if(TARGET karvost_standin_assemblies)
  karvost_dotnet_assembly(Clearcore2.Data
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/standin_sciex/Clearcore2.Data
    OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System System.Core)
  karvost_dotnet_assembly(Clearcore2.Data.AnalystDataProvider
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/standin_sciex/Clearcore2.Data.AnalystDataProvider
    REFERENCES Clearcore2.Data OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System)
  add_dependencies(karvost_standin_assemblies karvost_dotnet_Clearcore2_Data
    karvost_dotnet_Clearcore2_Data_AnalystDataProvider)
endif()

# The SCIEX bridge's assemblies, compiled into the folder "extensions" beside
# the program, where the bridge loads them from: <build>/lib/extensions in a
# build tree (the programs live in <build>/bin), <prefix>/lib/extensions when
# installed. Two stand in for the maker's data provider assemblies and read
# our synthetic fixture files (standin_sciex/FIXTURE_FORMAT.md); the maker's
# own files put in their place read real ".wiff" runs. The WIFF support
# assembly is ours.
set(karvost_sciex_dir ${CMAKE_BINARY_DIR}/lib/extensions)
karvost_dotnet_assembly(Clearcore2.Data
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/standin_sciex/Clearcore2.Data
  OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System System.Core)
karvost_dotnet_assembly(Clearcore2.Data.AnalystDataProvider
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/standin_sciex/Clearcore2.Data.AnalystDataProvider
  REFERENCES Clearcore2.Data OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System)
karvost_dotnet_assembly(Karvost.WiffSupport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sciex/WiffSupport
  OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System)

foreach(stem Clearcore2.Data Clearcore2.Data.AnalystDataProvider Karvost.WiffSupport)
  karvost_dotnet_target_name(${stem} target)
  if(TARGET ${target})
    add_dependencies(karvost_halvane ${target})
    get_property(dll GLOBAL PROPERTY KARVOST_DOTNET_${stem}_DLL)
    install(FILES ${dll} DESTINATION lib/extensions)
  endif()
endforeach()

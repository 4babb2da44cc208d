# The SCIEX bridge's assemblies, compiled into the folder "extensions" beside
# the program, where the bridge loads them from: <build>/lib/extensions in a
# build tree (the programs live in <build>/bin), <prefix>/lib/extensions when
# installed. The WIFF support assembly is ours and installed with the
# program. The stand-ins of the maker's data provider assemblies are built
# into the same folder with the tests (tests/halvane/standins.cmake) and never
# installed; the maker's own files put in their place read real ".wiff" runs.
set(karvost_sciex_dir ${CMAKE_BINARY_DIR}/lib/extensions)
set_property(GLOBAL PROPERTY KARVOST_SCIEX_EXTENSIONS_DIR ${karvost_sciex_dir})
karvost_dotnet_assembly(Karvost.WiffSupport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sciex/WiffSupport
  OUTPUT_DIR ${karvost_sciex_dir} SYSTEM System)
add_dependencies(karvost_halvane karvost_dotnet_Karvost_WiffSupport)
get_property(karvost_wiff_support_dll GLOBAL PROPERTY KARVOST_DOTNET_Karvost.WiffSupport_DLL)
install(FILES ${karvost_wiff_support_dll} DESTINATION lib/extensions)

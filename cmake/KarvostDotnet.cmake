# karvost_dotnet_assembly(<file stem> SOURCES <dir> [GENERATED <files>...]
#                         [REFERENCES <stems>...]
#                         [SYSTEM <framework assemblies>...] [OUTPUT_DIR <dir>])
#
# Compiles the C# files under <dir> (recursively), and the generated ones
# (outputs of custom commands of the same folder), with the Mono C# compiler
# into <OUTPUT_DIR>/<file stem>.dll (default <build>/dll/net4), a library
# assembly for .NET Framework 4.x. REFERENCES names assemblies built earlier
# by this function (by their file stem); SYSTEM names framework assemblies
# ("System.Core", "System.Data", ...). The build target is
# karvost_dotnet_<stem with dots as underscores>, built by default; the
# output path is kept in the global property KARVOST_DOTNET_<stem>_DLL.
# A folder without C# files is a configuration error.
include_guard(GLOBAL)

function(karvost_dotnet_target_name stem out_var)
  string(REPLACE "." "_" name "karvost_dotnet_${stem}")
  set(${out_var} ${name} PARENT_SCOPE)
endfunction()

function(karvost_dotnet_assembly stem)
  cmake_parse_arguments(A "" "SOURCES;OUTPUT_DIR" "GENERATED;REFERENCES;SYSTEM" ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "karvost_dotnet_assembly(${stem}): SOURCES <dir> is required")
  endif()
  if(NOT A_OUTPUT_DIR)
    set(A_OUTPUT_DIR ${CMAKE_BINARY_DIR}/dll/net4)
  endif()
  file(GLOB_RECURSE cs_files CONFIGURE_DEPENDS ${A_SOURCES}/*.cs)
  if(NOT cs_files)
    message(FATAL_ERROR "karvost_dotnet_assembly(${stem}): no C# files under ${A_SOURCES}")
  endif()
  list(SORT cs_files)
  list(APPEND cs_files ${A_GENERATED})
  set(out ${A_OUTPUT_DIR}/${stem}.dll)
  set(ref_args "")
  set(ref_deps "")
  set(ref_targets "")
  foreach(ref ${A_REFERENCES})
    get_property(ref_dll GLOBAL PROPERTY KARVOST_DOTNET_${ref}_DLL)
    if(NOT ref_dll)
      message(FATAL_ERROR "karvost_dotnet_assembly(${stem}): ${ref} is not built by karvost_dotnet_assembly")
    endif()
    karvost_dotnet_target_name(${ref} ref_target)
    list(APPEND ref_args "-r:${ref_dll}")
    list(APPEND ref_deps ${ref_dll})
    list(APPEND ref_targets ${ref_target})
  endforeach()
  foreach(sys ${A_SYSTEM})
    list(APPEND ref_args "-r:${sys}.dll")
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${A_OUTPUT_DIR}
    COMMAND ${KARVOST_MCS} -target:library -nologo -optimize+
            -out:${out} ${ref_args} ${cs_files}
    DEPENDS ${cs_files} ${ref_deps}
    COMMENT "Compiling C# assembly ${stem}.dll"
    VERBATIM)
  karvost_dotnet_target_name(${stem} target)
  add_custom_target(${target} ALL DEPENDS ${out})
  if(ref_targets)
    add_dependencies(${target} ${ref_targets})
  endif()
  set_property(GLOBAL PROPERTY KARVOST_DOTNET_${stem}_DLL ${out})
endfunction()

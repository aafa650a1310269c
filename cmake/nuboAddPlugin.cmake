# nubo_add_plugin(<target> SOURCES <file>... [EXPORTS <symbol>...] [WITHOUT_ABI_VERSION])
#
# Builds a device manager plug-in: a shared library (a CMake MODULE target)
# that the module can load and unload again.
#
# - Compiled as C++23 against the nubo headers (nubo::nubo), with hidden
#   visibility: nothing is exported unless listed.
# - Exports only `create_manager` and `nubo_abi_version` through a version
#   script; everything else stays local, including the weak template
#   instances that the standard library headers would otherwise export.
# - With g++, built with -fno-gnu-unique: an STB_GNU_UNIQUE symbol (a static
#   in an inline function or template) makes the dynamic loader keep the
#   library for good, and then dropping the manager does not unload it.
# - Carries `nubo_abi_version`, the ABI version of the headers it is
#   compiled against (nubo/abi.hpp), which the loader checks before calling
#   the plug-in's entry.
# - Unresolved symbols are an error at link time rather than at load time
#   (except in sanitizer builds, whose runtimes resolve only at load time).
#
# EXPORTS: the entry symbols to show instead of `create_manager`
# (`nubo_abi_version` is always added). WITHOUT_ABI_VERSION leaves out
# `nubo_abi_version`, as in plug-ins built before it existed; only for
# testing how such plug-ins load.
#
# If NUBO_PLUGIN_OUTPUT_DIRECTORY is set where the function is called, the
# library is written there instead of the current binary folder.
#
# This one file serves this project's own plug-ins and, installed with the
# nubo CMake package, plug-ins built elsewhere against it.
include_guard(GLOBAL)

function(nubo_add_plugin target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WITHOUT_ABI_VERSION" "" "SOURCES;EXPORTS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "nubo_add_plugin(${target}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "nubo_add_plugin(${target}): no SOURCES given")
  endif()
  if(NOT arg_EXPORTS)
    set(arg_EXPORTS create_manager)
  endif()

  set(sources ${arg_SOURCES})
  if(NOT arg_WITHOUT_ABI_VERSION)
    list(APPEND arg_EXPORTS nubo_abi_version)
    set(abi_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_abi_version.cpp)
    file(CONFIGURE OUTPUT ${abi_source} @ONLY CONTENT
      "// Written by nubo_add_plugin: the ABI version of the headers this plug-in is compiled against.\n#include <nubo/abi.hpp>\n\nNUBO_PLUGIN_ABI_VERSION();\n")
    list(APPEND sources ${abi_source})
  endif()
  list(REMOVE_DUPLICATES arg_EXPORTS)
  list(JOIN arg_EXPORTS "; " exports)
  set(version_script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${version_script} @ONLY CONTENT "{ global: ${exports}; local: *; };\n")

  add_library(${target} MODULE ${sources})
  target_link_libraries(${target} PRIVATE nubo::nubo ${CMAKE_DL_LIBS})
  target_compile_features(${target} PRIVATE cxx_std_23)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${target} PRIVATE LINKER:--version-script=${version_script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(NUBO_PLUGIN_OUTPUT_DIRECTORY)
    # "$<0:>" keeps multi-config generators from adding a per-configuration
    # subfolder.
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${NUBO_PLUGIN_OUTPUT_DIRECTORY}$<0:>")
  endif()
  if(NOT NUBO_SANITIZE AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS}" MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE LINKER:-z,defs)
  endif()
endfunction()

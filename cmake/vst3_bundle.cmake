# The project's own VST3 bundles: the test plug-ins and the example synth.
# Each is a real bundle, NAME.vst3/Contents/<machine>-linux/NAME.so, that the
# host loads through its ordinary loader, exactly like third-party bundles.
set(VELL_PLUGIN_OUTPUT_DIR "${CMAKE_BINARY_DIR}/plugins")
set(VELL_TEST_PLUGIN_DIR "${VELL_PLUGIN_OUTPUT_DIR}")
set(VELL_PLUGIN_ARCH_DIR "${CMAKE_SYSTEM_PROCESSOR}-linux")

# Everything a test needs built before it runs; tests depend on it.
add_custom_target(vell_test_plugins)

# The factory and the three entry points every bundle shares. An object
# library, so that the entry points reach each module although nothing in the
# module refers to them.
set(VELL_PLUGIN_BUNDLE_DIR "${PROJECT_SOURCE_DIR}/tests/plugins/bundle")
add_library(vell_plugin_bundle OBJECT
  ${VELL_PLUGIN_BUNDLE_DIR}/module_entry.cpp
  ${VELL_PLUGIN_BUNDLE_DIR}/plugin_factory.cpp
  ${VELL_PLUGIN_BUNDLE_DIR}/plugin_iids.cpp
  ${VELL_PLUGIN_BUNDLE_DIR}/state_stream.cpp)
target_include_directories(vell_plugin_bundle PUBLIC "${PROJECT_SOURCE_DIR}/tests/plugins")
target_link_libraries(vell_plugin_bundle PUBLIC vst3_sdk_plugin PRIVATE vell_warnings)
set_target_properties(vell_plugin_bundle PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON EXCLUDE_FROM_ALL ON)

# vell_add_test_plugin(Name SOURCES a.cpp ... [LIBRARIES lib ...])
# Builds ${CMAKE_BINARY_DIR}/plugins/Name.vst3 exporting only
# GetPluginFactory, ModuleEntry and ModuleExit.
function(vell_add_test_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY "${VELL_PLUGIN_OUTPUT_DIR}/${name}.vst3/Contents/${VELL_PLUGIN_ARCH_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${VELL_PLUGIN_BUNDLE_DIR}/exports.map")
  target_link_libraries(${name} PRIVATE vell_plugin_bundle ${ARG_LIBRARIES} vell_warnings)
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${VELL_PLUGIN_BUNDLE_DIR}/exports.map")
  # Clang links its sanitizer runtimes into executables only, so an
  # instrumented bundle's references to them stay open until it is loaded.
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (VELL_FUZZ OR NOT VELL_SANITIZE STREQUAL "")))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  add_dependencies(vell_test_plugins ${name})
endfunction()

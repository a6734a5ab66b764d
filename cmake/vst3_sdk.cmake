# The VST3 SDK subset that Debian ships with its JUCE module sources. It is
# compiled from the installed path into two static libraries: one for the
# host, one with hidden symbols that the project's test plug-ins link, so a
# plug-in's copy of the SDK classes never binds to the host's.
set(VST3_SDK_DIR "/usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK"
    CACHE PATH "Root of the VST3 SDK sources")
if(NOT EXISTS "${VST3_SDK_DIR}/pluginterfaces/base/funknown.h")
  message(FATAL_ERROR "VST3 SDK not found at ${VST3_SDK_DIR}; run scripts/setup.sh")
endif()

# The hosting helpers (src/plugin/vst3/hosting) fill in what this SDK subset
# lacks, and their declarations were checked against these versions only: a
# newer SDK may ship helpers of its own or interfaces they do not know.
set(VST3_SDK_KNOWN_VERSIONS 3.7.2)
file(STRINGS "${VST3_SDK_DIR}/pluginterfaces/vst/vsttypes.h" _vst3_version_lines
     REGEX "^#define[ \t]+kVstVersion(Major|Minor|Sub)[ \t]+[0-9]+")
set(VST3_SDK_VERSION "")
foreach(_part Major Minor Sub)
  set(_value "")
  foreach(_line IN LISTS _vst3_version_lines)
    if(_line MATCHES "kVstVersion${_part}[ \t]+([0-9]+)")
      set(_value "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(_value STREQUAL "")
    message(FATAL_ERROR "Cannot read kVstVersion${_part} from "
      "${VST3_SDK_DIR}/pluginterfaces/vst/vsttypes.h; is VST3_SDK_DIR a VST3 SDK?")
  endif()
  if(VST3_SDK_VERSION STREQUAL "")
    set(VST3_SDK_VERSION "${_value}")
  else()
    string(APPEND VST3_SDK_VERSION ".${_value}")
  endif()
endforeach()
if(NOT VST3_SDK_VERSION IN_LIST VST3_SDK_KNOWN_VERSIONS)
  message(FATAL_ERROR "The VST3 SDK at ${VST3_SDK_DIR} is version ${VST3_SDK_VERSION}; "
    "the hosting helpers were written against ${VST3_SDK_KNOWN_VERSIONS} only. "
    "Point VST3_SDK_DIR at such an SDK (scripts/setup.sh installs 3.7.2), or check "
    "the helpers against the new version and add it to VST3_SDK_KNOWN_VERSIONS "
    "in cmake/vst3_sdk.cmake.")
endif()
message(STATUS "VST3 SDK ${VST3_SDK_VERSION} at ${VST3_SDK_DIR}")

set(_sdk "${VST3_SDK_DIR}")
set(VST3_SDK_CORE_SOURCES
  ${_sdk}/pluginterfaces/base/funknown.cpp
  ${_sdk}/pluginterfaces/base/coreiids.cpp
  ${_sdk}/pluginterfaces/base/ustring.cpp
  ${_sdk}/pluginterfaces/base/conststringtable.cpp
  ${_sdk}/base/source/baseiids.cpp
  ${_sdk}/base/source/fbuffer.cpp
  ${_sdk}/base/source/fdebug.cpp
  ${_sdk}/base/source/fobject.cpp
  ${_sdk}/base/source/fstreamer.cpp
  ${_sdk}/base/source/fstring.cpp
  ${_sdk}/base/source/updatehandler.cpp
  ${_sdk}/base/thread/source/flock.cpp
  ${_sdk}/public.sdk/source/common/memorystream.cpp
  ${_sdk}/public.sdk/source/vst/vstinitiids.cpp)

function(_vell_sdk_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} SYSTEM PUBLIC "${VST3_SDK_DIR}")
  target_compile_definitions(${name} PUBLIC RELEASE=1)
  # The SDK's own sources: compile them as they are, without our warnings.
  target_compile_options(${name} PRIVATE -w)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

_vell_sdk_library(vst3_sdk_host ${VST3_SDK_CORE_SOURCES}
  ${_sdk}/public.sdk/source/vst/hosting/hostclasses.cpp
  ${_sdk}/public.sdk/source/vst/hosting/pluginterfacesupport.cpp)

_vell_sdk_library(vst3_sdk_plugin ${VST3_SDK_CORE_SOURCES}
  ${_sdk}/public.sdk/source/common/pluginview.cpp
  ${_sdk}/public.sdk/source/vst/vstbus.cpp
  ${_sdk}/public.sdk/source/vst/vstcomponent.cpp
  ${_sdk}/public.sdk/source/vst/vstcomponentbase.cpp
  ${_sdk}/public.sdk/source/vst/vsteditcontroller.cpp
  ${_sdk}/public.sdk/source/vst/vstparameters.cpp)
# Built only when a bundle links it, so a build of the program alone skips it.
set_target_properties(vst3_sdk_plugin PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON EXCLUDE_FROM_ALL ON)

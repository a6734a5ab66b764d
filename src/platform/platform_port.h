#pragma once

// What a port of the program to another platform (macOS next) has to supply,
// in one list. Nothing here is a new layer: each entry names a function or
// class that already exists, the header that declares it and the Linux file
// that implements it today. A port adds its own implementation files for the
// same declarations (a folder next to x11/, and an audio backend file next
// to audio_backend_linux.cpp) and builds them instead of the Linux ones; no
// caller changes. The checks at the end make a changed signature fail to
// compile here, so the list cannot drift from the code.
//
// 1. The main loop (platform/main_loop.h; Linux: x11/main_loop.cpp).
//    runSessionMainLoop, dispatchToMain, stopSessionMainLoop. The loop runs on
//    the process's main thread, which is also the thread plug-in editors and
//    their callbacks need. macOS: the application's run loop (NSApplication /
//    CFRunLoop) with a run-loop source for posted work.
//
// 2. The plug-ins' run loop (platform/plugin_run_loop.h; Linux:
//    x11/linux_run_loop.cpp). pluginRunLoop: the object plug-in frames hand
//    out for the platform's host run-loop interface, Linux's IRunLoop (file
//    descriptors and timers). macOS has no such interface, since plug-ins use
//    the main run loop themselves: the port returns null.
//
// 3. Editor windows (platform/editor_window.h; Linux:
//    x11/x11_editor_window.cpp, with x11/xembed_site.cpp and
//    x11/x11_connection.cpp behind it). EditorWindow::open, the window's
//    close, and editorPlatformType: "X11EmbedWindowID" here, "NSView" on
//    macOS, where the window is an NSWindow whose content view is the parent
//    handed to EditorClient::attachEditor, with its resizes kept in step as on
//    Linux through the client and the EditorResizeSink the window hands it
//    (platform/editor_client.h; the plug-in side implements the client, not
//    the port).
//
// 4. The audio backend (audio/audio_backend.h; Linux:
//    audio/audio_backend_linux.cpp). The functions of vell::audio_backend:
//    silenceLibraryDiagnostics, outputApis, defaultOutput, watchForLoss,
//    reportMeansLoss, haltOnLoss, deviceLatencyMs, deviceName. macOS: RtAudio's
//    Core Audio layer as the one output API. They are listed, not checked,
//    here: the platform layer does not depend on the audio layer.
//
// 5. Loading plug-in modules (vst3/hosting/module_linux.cpp): a bundle's
//    shared object under Contents/<machine>-linux, dlopen, ModuleEntry and
//    ModuleExit. macOS: the bundle's Mach-O through CFBundle, with bundleEntry
//    and bundleExit.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/editor_window.h"
#include "platform/main_loop.h"
#include "platform/plugin_run_loop.h"

namespace vell::platform_port {

static_assert(std::is_same_v<decltype(&runSessionMainLoop), void (*)(const std::function<void()>&)>);
static_assert(std::is_same_v<decltype(&dispatchToMain), void (*)(std::function<void()>)>);
static_assert(std::is_same_v<decltype(&stopSessionMainLoop), void (*)()>);
static_assert(std::is_same_v<decltype(&pluginRunLoop), Steinberg::FUnknown* (*)()>);
static_assert(std::is_same_v<decltype(&EditorWindow::open),
                             std::unique_ptr<EditorWindow> (*)(EditorClient&, const std::string&,
                                                               std::function<void()>, std::string&)>);
static_assert(std::is_abstract_v<EditorWindow> && std::has_virtual_destructor_v<EditorWindow>);
static_assert(std::is_same_v<decltype(&editorPlatformType), const char* (*)()>);

}  // namespace vell::platform_port

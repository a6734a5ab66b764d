#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/editor_client.h"

namespace vell {

// A top-level window showing one plug-in's editor. It keeps its size and the
// editor's in step both ways: the plug-in's size requests resize the window,
// and the user's resizes go through EditorClient::resizeEditor. Main thread
// only (the thread running runSessionMainLoop), except that the plug-in may
// call the resize sink the window hands it from any thread.
class EditorWindow {
public:
    virtual ~EditorWindow() = default;

    // Opens a window titled `title` and attaches the plug-in's editor to it.
    // `onClosed` runs once, on the main thread, when the user closes the
    // window; the window is hidden then, and the owner destroys it later or
    // from inside onClosed itself. Null on failure, with the reason in
    // `error`: the attachment's own message, or the platform's when it cannot
    // show windows at all, in which case nothing is called on the plug-in.
    // `plugin` must outlive the window.
    static std::unique_ptr<EditorWindow> open(EditorClient& plugin, const std::string& title,
                                              std::function<void()> onClosed, std::string& error);

    // Detaches the editor and closes the window without calling onClosed. A
    // second call does nothing; destroying the window calls it.
    virtual void close() = 0;
};

// The VST3 platform type of the parent handle EditorWindow hands to
// attachEditor ("X11EmbedWindowID": an X11 window id; "NSView" on macOS): the
// type plug-in views are asked to support and are attached with.
const char* editorPlatformType();

}  // namespace vell

#pragma once

#include <functional>

#include <X11/Xlib.h>

namespace vell::x11 {

// The main loop's connection to the X server, shared by every editor window
// of the process. Plug-ins open connections of their own. Opened once and
// kept until the process ends, so that windows can still be closed after the
// loop has stopped. Loop thread only.

// Opens the display named by DISPLAY, once; later calls return the first
// answer. False when DISPLAY is unset or the server cannot be reached.
bool openConnection();

// The open connection, or null when there is none.
Display* connection();

// Events of `window` go to `handler` from now on; a window has one handler.
// The handler may unwatch windows, its own included, and destroy its owner.
using WindowEventHandler = std::function<void(const XEvent&)>;
void watchWindow(Window window, WindowEventHandler handler);
void unwatchWindow(Window window);

// Sends what is buffered and tells whether events are waiting already, in
// which case the loop must not sleep.
bool flushAndCheckPending();
// Handles every event that has arrived, routing each by the window it was
// selected on.
void dispatchPendingEvents();

}  // namespace vell::x11

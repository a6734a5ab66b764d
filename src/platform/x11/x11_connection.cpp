#include "platform/x11/x11_connection.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/log_line.h"

namespace vell::x11 {
namespace {

struct Connection {
    bool tried = false;
    Display* display = nullptr;
    std::unordered_map<Window, WindowEventHandler> handlers;
};

Connection& state() {
    // Never destroyed: windows may be closed from static destructors.
    static Connection* const connection = new Connection;
    return *connection;
}

// Xlib's default handler ends the process on any protocol error, and a plug-in
// destroying its own window while we look at it is enough for one. The handler
// is process-wide, so it also covers the plug-ins' connections unless they
// install their own.
int logProtocolError(Display* display, XErrorEvent* error) {
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    logLine(LogLevel::warn, "X error: " + std::string(text) + " (request " +
            std::to_string(static_cast<int>(error->request_code)) + ")");
    return 0;
}

int logLostConnection(Display*) {
    // Xlib ends the process when this returns; there is no way to carry on.
    logLine(LogLevel::error, "lost the connection to the X server");
    return 0;
}

}  // namespace

bool openConnection() {
    Connection& connection = state();
    if (connection.tried) return connection.display != nullptr;
    connection.tried = true;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    // Plug-ins may use Xlib from threads of their own.
    XInitThreads();
    connection.display = XOpenDisplay(name);
    if (connection.display == nullptr) return false;
    XSetErrorHandler(logProtocolError);
    XSetIOErrorHandler(logLostConnection);
    return true;
}

Display* connection() { return state().display; }

void watchWindow(Window window, WindowEventHandler handler) {
    state().handlers[window] = std::move(handler);
}

void unwatchWindow(Window window) { state().handlers.erase(window); }

bool flushAndCheckPending() {
    Display* display = state().display;
    return display != nullptr && XPending(display) > 0;
}

void dispatchPendingEvents() {
    Connection& connection = state();
    if (connection.display == nullptr) return;
    while (XPending(connection.display) > 0) {
        XEvent event;
        XNextEvent(connection.display, &event);
        const auto found = connection.handlers.find(event.xany.window);
        if (found == connection.handlers.end()) continue;
        // A copy: the handler may unwatch its window and so destroy the original.
        const WindowEventHandler handler = found->second;
        try {
            handler(event);
        } catch (const std::exception& e) {
            logLine(LogLevel::error, std::string("window event handler threw: ") + e.what());
        }
    }
}

}  // namespace vell::x11

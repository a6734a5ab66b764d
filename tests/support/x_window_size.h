#pragma once

#include <utility>

#include <X11/Xlib.h>

namespace vell::test {

// A window's size as the server has it; 0 x 0 for a window that is gone.
inline std::pair<int, int> windowSize(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return {0, 0};
    return {attributes.width, attributes.height};
}

// What a window manager does when the user drags a window's edge; the server
// has applied it on return.
inline void resizeAsWindowManager(Display* display, Window window, int width, int height) {
    XResizeWindow(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display, False);
}

}  // namespace vell::test

#pragma once

#include <vector>

#include <X11/Xlib.h>

namespace vell::test {

// The windows inside `window`, bottom first; none for a window that is gone.
inline std::vector<Window> childWindows(Display* display, Window window) {
    Window root = 0, parent = 0, *list = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(display, window, &root, &parent, &list, &count) != 0 && list != nullptr) {
        found.assign(list, list + count);
    }
    if (list != nullptr) XFree(list);
    return found;
}

// The window `window` is inside; 0 for a window that is gone.
inline Window parentWindow(Display* display, Window window) {
    Window root = 0, parent = 0, *list = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &list, &count) == 0) return 0;
    if (list != nullptr) XFree(list);
    return parent;
}

// Whether `window` carries the property `name`, of any type.
inline bool hasWindowProperty(Display* display, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 16, False, AnyPropertyType, &type,
                       &format, &count, &after, &data);
    if (data != nullptr) XFree(data);
    return type != 0;
}

}  // namespace vell::test

#include "platform/x11/xembed_site.h"

#include <algorithm>

#include "platform/x11/x11_connection.h"

namespace vell::x11 {
namespace {

// Message numbers, details and flags of the freedesktop.org XEmbed protocol.
constexpr long kEmbeddedNotify = 0;
constexpr long kWindowActivate = 1;
constexpr long kWindowDeactivate = 2;
constexpr long kRequestFocus = 3;
constexpr long kFocusIn = 4;
constexpr long kFocusOut = 5;
constexpr long kFocusCurrent = 0;
constexpr long kFlagMapped = 1 << 0;
// The protocol's current version; a client announcing a later one is
// spoken to in this one.
constexpr long kEmbedderVersion = 0;

}  // namespace

XEmbedSite::XEmbedSite(Display* display, Window parent, int width, int height)
    : display_(display),
      parent_(parent),
      width_(width),
      height_(height),
      xembed_(XInternAtom(display, "_XEMBED", False)),
      xembedInfo_(XInternAtom(display, "_XEMBED_INFO", False)) {}

XEmbedSite::~XEmbedSite() {
    for (const Window child : children_) unwatchWindow(child);
}

void XEmbedSite::parentEvent(const XEvent& event) {
    switch (event.type) {
        case CreateNotify:
            if (event.xcreatewindow.parent == parent_) childAppeared(event.xcreatewindow.window);
            break;
        case ReparentNotify:
            // Both the old and the new parent hear of a reparenting.
            if (event.xreparent.parent == parent_) {
                childAppeared(event.xreparent.window);
            } else {
                childLeft(event.xreparent.window);
            }
            break;
        case DestroyNotify:
            if (event.xdestroywindow.window != parent_) childLeft(event.xdestroywindow.window);
            break;
        case ClientMessage:
            // A client asking for the focus while the window has it, say for a
            // text field clicked into, is told it has it; otherwise it comes
            // with the window's own focus.
            if (event.xclient.message_type == xembed_ && event.xclient.format == 32 &&
                event.xclient.data.l[1] == kRequestFocus && client_ != 0 && focused_) {
                sendMessage(kFocusIn, kFocusCurrent, 0, 0);
            }
            break;
        default:
            break;
    }
}

void XEmbedSite::childAppeared(Window child) {
    if (std::find(children_.begin(), children_.end(), child) != children_.end()) return;
    children_.push_back(child);
    watchWindow(child, [this](const XEvent& event) { childEvent(event); });
    // Selected before the first read: a property the client sets after the
    // read arrives as PropertyNotify.
    XSelectInput(display_, child, PropertyChangeMask);
    long version = 0;
    long flags = 0;
    if (client_ == 0 && readInfo(child, version, flags)) embed(child, version, flags);
}

void XEmbedSite::childLeft(Window child) {
    const auto found = std::find(children_.begin(), children_.end(), child);
    if (found == children_.end()) return;
    children_.erase(found);
    unwatchWindow(child);
    if (child != client_) return;
    client_ = 0;
    mapped_ = false;
    flagsMapped_ = false;
}

void XEmbedSite::childEvent(const XEvent& event) {
    if (event.type != PropertyNotify || event.xproperty.atom != xembedInfo_) return;
    const Window child = event.xproperty.window;
    long version = 0;
    long flags = 0;
    if (!readInfo(child, version, flags)) return;
    if (client_ == 0) {
        embed(child, version, flags);
    } else if (child == client_) {
        followFlags(flags);
    }
}

void XEmbedSite::embed(Window child, long version, long flags) {
    client_ = child;
    flagsMapped_ = (flags & kFlagMapped) != 0;
    XResizeWindow(display_, client_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    // Mapped whatever the flags say. Read literally, the protocol leaves a
    // client with flags 0 unmapped until it sets XEMBED_MAPPED; but the
    // editors written against the VST3 SDK's example host are mapped by it
    // at once and never set the flag, and they would stay blank.
    setMapped(true);
    sendMessage(kEmbeddedNotify, 0, static_cast<long>(parent_), std::min(version, kEmbedderVersion));
    if (focused_) sendFocus(true);
}

void XEmbedSite::followFlags(long flags) {
    const bool wantsMapped = (flags & kFlagMapped) != 0;
    // Only a flag that was set and is now cleared unmaps: a client that never
    // set it was mapped regardless.
    if (wantsMapped) {
        setMapped(true);
    } else if (flagsMapped_) {
        setMapped(false);
    }
    flagsMapped_ = wantsMapped;
}

void XEmbedSite::setMapped(bool mapped) {
    if (mapped == mapped_) return;
    mapped_ = mapped;
    if (mapped) {
        XMapWindow(display_, client_);
    } else {
        XUnmapWindow(display_, client_);
    }
}

void XEmbedSite::setFocused(bool focused) {
    if (focused == focused_) return;
    focused_ = focused;
    if (client_ != 0) sendFocus(focused);
}

void XEmbedSite::sendFocus(bool focused) {
    if (focused) {
        sendMessage(kWindowActivate, 0, 0, 0);
        sendMessage(kFocusIn, kFocusCurrent, 0, 0);
    } else {
        sendMessage(kFocusOut, 0, 0, 0);
        sendMessage(kWindowDeactivate, 0, 0, 0);
    }
}

void XEmbedSite::forwardKey(const XKeyEvent& event) {
    if (client_ == 0) return;
    XEvent forwarded{};
    forwarded.xkey = event;
    forwarded.xkey.window = client_;
    forwarded.xkey.subwindow = 0;
    XSendEvent(display_, client_, False, NoEventMask, &forwarded);
}

void XEmbedSite::resize(int width, int height) {
    width_ = width;
    height_ = height;
    if (client_ != 0) XResizeWindow(display_, client_, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

void XEmbedSite::sendMessage(long message, long detail, long data1, long data2) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client_;
    event.xclient.message_type = xembed_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = message;
    event.xclient.data.l[2] = detail;
    event.xclient.data.l[3] = data1;
    event.xclient.data.l[4] = data2;
    // No event mask: the message goes to the client that created the window.
    XSendEvent(display_, client_, False, NoEventMask, &event);
}

bool XEmbedSite::readInfo(Window child, long& version, long& flags) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display_, child, xembedInfo_, 0, 2, False, AnyPropertyType, &type,
                                          &format, &count, &after, &data);
    const bool found = status == Success && data != nullptr && format == 32 && count >= 2;
    if (found) {
        // Xlib hands format-32 data out as longs.
        const auto* values = reinterpret_cast<const long*>(data);
        version = values[0];
        flags = values[1];
    }
    if (data != nullptr) XFree(data);
    return found;
}

}  // namespace vell::x11

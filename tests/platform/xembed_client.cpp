/*
 * Opens an X connection of its own, creates a small window inside the embedder's window or moves
 * it there, and keeps the XEmbed messages and key presses that reach it. The constructor,
 * setInfo() and send() end in XSync, so the server has processed their requests before the test
 * looks at the embedder's side. Incoming events wait in Xlib's queue until poll() sorts them into
 * two lists, which only grow. When the connection failed, check connected() first: the methods
 * that talk to the server hand display_ to Xlib as it is.
 */
#include "platform/xembed_client.h"

#include "support/x_window_size.h"

namespace vell::test {

XEmbedClient::XEmbedClient(Window parent, Arrival arrival, bool info, long version, long flags)
    : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    xembed_ = XInternAtom(display_, "_XEMBED", False);
    info_ = XInternAtom(display_, "_XEMBED_INFO", False);
    const Window root = XDefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, arrival == Arrival::kCreatedInside ? parent : root, 0, 0, 100, 80, 0, 0,
                                  0xffffff);
    XSelectInput(display_, window_, StructureNotifyMask | KeyPressMask);
    // For kReparentedIn the property is set before the move, so an embedder that reacts to its new
    // child already finds it.
    if (info) setInfo(version, flags);
    if (arrival == Arrival::kReparentedIn) XReparentWindow(display_, window_, parent, 0, 0);
    XSync(display_, False);
}

XEmbedClient::~XEmbedClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

void XEmbedClient::setInfo(long version, long flags) {
    const long values[2] = {version, flags};
    XChangeProperty(display_, window_, info_, info_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(values),
                    2);
    XSync(display_, False);
}

void XEmbedClient::send(Window parent, long opcode) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = parent;
    event.xclient.message_type = xembed_;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    // The opcode follows the timestamp; l[2] to l[4] stay zero from the initialisation of `event`.
    event.xclient.data.l[1] = opcode;
    // With an empty event mask the server delivers the event to the client that created `parent`,
    // whatever that client has selected.
    XSendEvent(display_, parent, False, NoEventMask, &event);
    XSync(display_, False);
}

void XEmbedClient::poll() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == xembed_ && event.xclient.format == 32) {
            const long* data = event.xclient.data.l;
            // data[0] is the timestamp, which differs from run to run, so it is left out of the
            // record.
            messages_.push_back({data[1], data[2], data[3], data[4]});
        } else if (event.type == KeyPress && event.xkey.window == window_) {
            keys_.push_back(event.xkey.keycode);
        }
    }
}

int XEmbedClient::mapState() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    return attributes.map_state;
}

std::pair<int, int> XEmbedClient::size() { return windowSize(display_, window_); }

}  // namespace vell::test

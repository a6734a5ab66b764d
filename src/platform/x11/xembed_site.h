#pragma once

#include <vector>

#include <X11/Xlib.h>

namespace vell::x11 {

// The embedder's side of the XEmbed protocol for the window a plug-in puts
// into the parent window it was handed. Editors of several toolkits create
// their window there unmapped, with an _XEMBED_INFO property, and wait for
// the embedder to map it and to tell them they are embedded; editors without
// the property map themselves and are left alone. One client per parent: the
// first child that carries _XEMBED_INFO. Main thread only.
class XEmbedSite {
public:
    // `parent` must select SubstructureNotifyMask and pass its events to
    // parentEvent; `width` x `height` is the view's size.
    XEmbedSite(Display* display, Window parent, int width, int height);
    // Stops watching the children.
    ~XEmbedSite();
    XEmbedSite(const XEmbedSite&) = delete;
    XEmbedSite& operator=(const XEmbedSite&) = delete;

    // Children appearing in and leaving the parent, and the client's
    // requests, which it sends to the parent.
    void parentEvent(const XEvent& event);
    // The top-level window holding the parent gained or lost the keyboard focus.
    void setFocused(bool focused);
    // A key event the top-level window received while it has the focus goes
    // on to the client, which holds the editor's text fields.
    void forwardKey(const XKeyEvent& event);
    // The view's size changed: the client follows.
    void resize(int width, int height);

private:
    void childAppeared(Window child);
    void childLeft(Window child);
    void childEvent(const XEvent& event);
    void embed(Window child, long version, long flags);
    void followFlags(long flags);
    void setMapped(bool mapped);
    void sendFocus(bool focused);
    void sendMessage(long message, long detail, long data1, long data2);
    bool readInfo(Window child, long& version, long& flags);

    Display* display_;
    Window parent_;
    int width_;
    int height_;
    Atom xembed_;
    Atom xembedInfo_;
    // Children watched for _XEMBED_INFO appearing, the client among them.
    std::vector<Window> children_;
    Window client_ = 0;
    bool mapped_ = false;       // what the site last asked of the client's map state
    bool flagsMapped_ = false;  // the client's XEMBED_MAPPED as last read
    bool focused_ = false;
};

}  // namespace vell::x11

// An XEmbed client window played by the test from a connection of its own,
// as an editor's toolkit would: what the embedder sends it is recorded.
#pragma once

#include <utility>
#include <vector>

#include <X11/Xlib.h>

namespace vell::test {

// XEmbed messages, as the client sees them: written down here again rather
// than shared with the host, so that a wrong number on one side shows.
constexpr long kEmbeddedNotify = 0;
constexpr long kWindowActivate = 1;
constexpr long kWindowDeactivate = 2;
constexpr long kRequestFocus = 3;
constexpr long kFocusIn = 4;
constexpr long kFocusOut = 5;
constexpr long kXEmbedMapped = 1;

struct XEmbedMessage {
    long opcode;
    long detail;
    long data1;
    long data2;
    bool operator==(const XEmbedMessage&) const = default;
};

// Driver thread only.
class XEmbedClient {
public:
    enum class Arrival { kCreatedInside, kReparentedIn };

    // A small window, unmapped, inside `parent`, of a size other than the
    // view's; with `info` it carries _XEMBED_INFO {version, flags}.
    XEmbedClient(Window parent, Arrival arrival, bool info, long version, long flags);
    ~XEmbedClient();
    XEmbedClient(const XEmbedClient&) = delete;
    XEmbedClient& operator=(const XEmbedClient&) = delete;

    bool connected() const { return display_ != nullptr; }

    void setInfo(long version, long flags);
    // Sends the embedder `parent` an XEmbed message, as a client asks for
    // something.
    void send(Window parent, long opcode);
    // Reads what has arrived; the accessors below then tell it all.
    void poll();
    const std::vector<XEmbedMessage>& messages() const { return messages_; }
    // KeyPress events, with their keycodes.
    const std::vector<unsigned>& keys() const { return keys_; }
    int mapState();
    std::pair<int, int> size();

private:
    Display* display_;
    Window window_ = 0;
    Atom xembed_ = 0;
    Atom info_ = 0;
    std::vector<XEmbedMessage> messages_;
    std::vector<unsigned> keys_;
};

}  // namespace vell::test

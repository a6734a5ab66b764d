#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/editor_window.h"
#include "platform/main_loop.h"
#include "platform/x11/loop_thread.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/xembed_site.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vell {
namespace {

constexpr int kInitialWidth = 640;
constexpr int kInitialHeight = 480;

struct Size {
    int width;
    int height;
    bool operator==(const Size&) const = default;
};

class X11EditorWindow;

// What the plug-in's size requests reach. The plug-in and requests posted
// from other threads hold it, so they find out on the main thread whether the
// window is still there. `window` is main thread only; requestSize may be
// called from any thread.
struct ResizeTarget final : EditorResizeSink, std::enable_shared_from_this<ResizeTarget> {
    explicit ResizeTarget(X11EditorWindow* target) : window(target) {}
    void requestSize(int width, int height) override;

    X11EditorWindow* window;
};

// A top-level window holding a content window whose id is the parent handed
// to the plug-in; the plug-in puts its own window inside. The top-level's
// size is the user's side of the negotiation (ConfigureNotify on it), the
// plug-in's windows inside the content window are the plug-in's side. The
// content window is an XEmbed site for editors that wait to be embedded.
class X11EditorWindow final : public EditorWindow {
public:
    X11EditorWindow(Display* display, EditorClient& plugin, std::function<void()> onClosed)
        : display_(display), plugin_(&plugin), onClosed_(std::move(onClosed)) {}
    ~X11EditorWindow() override { close(); }
    X11EditorWindow(const X11EditorWindow&) = delete;
    X11EditorWindow& operator=(const X11EditorWindow&) = delete;

    // Creates the windows, attaches the editor and shows the window; on
    // failure nothing is left on screen and `error` holds the plug-in's reason.
    bool attach(const std::string& title, std::string& error);
    void close() override;

    // The plug-in asks for a content size: ignored unless both sides are at
    // least 1 and differ from the current size.
    void applySize(int width, int height);

private:
    void createWindows(const std::string& title);
    void destroyWindows();
    void handleEvent(const XEvent& event);
    void userResized(const XConfigureEvent& event);
    void userClosed();
    void focusChanged(const XFocusChangeEvent& event);
    void resizeTo(Size size);
    void writeSizeHints();

    Display* display_;
    EditorClient* plugin_;
    std::function<void()> onClosed_;
    std::shared_ptr<ResizeTarget> target_;
    Window topLevel_ = 0;
    Window content_ = 0;
    std::unique_ptr<x11::XEmbedSite> site_;
    Atom wmProtocols_ = 0;
    Atom wmDeleteWindow_ = 0;
    Size size_{kInitialWidth, kInitialHeight};
    bool resizable_ = false;
    bool attached_ = false;
    bool userClosed_ = false;
    // Serial of our last resize of the top-level: configure events older than
    // it describe sizes that this resize has replaced.
    unsigned long ownResizeSerial_ = 0;
};

bool X11EditorWindow::attach(const std::string& title, std::string& error) {
    createWindows(title);
    target_ = std::make_shared<ResizeTarget>(this);

    int width = 0;
    int height = 0;
    void* parent = reinterpret_cast<void*>(static_cast<std::uintptr_t>(content_));
    if (!plugin_->attachEditor(parent, target_, width, height, error)) {
        target_->window = nullptr;
        destroyWindows();
        return false;
    }
    attached_ = true;
    // Editors that cannot tell their size yet report 0 x 0 and keep 640 x 480.
    applySize(width, height);
    resizable_ = plugin_->canResizeEditor();
    writeSizeHints();

    const int screen = XDefaultScreen(display_);
    XMoveWindow(display_, topLevel_, std::max(0, (XDisplayWidth(display_, screen) - size_.width) / 2),
                std::max(0, (XDisplayHeight(display_, screen) - size_.height) / 2));
    XMapRaised(display_, topLevel_);
    XFlush(display_);
    return true;
}

void X11EditorWindow::createWindows(const std::string& title) {
    const int screen = XDefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = XBlackPixel(display_, screen);
    // Key events reach the top-level when the pointer is not over a window of
    // the plug-in's that takes them; the XEmbed site passes them on.
    attributes.event_mask = StructureNotifyMask | FocusChangeMask | KeyPressMask | KeyReleaseMask;
    topLevel_ = XCreateWindow(display_, XRootWindow(display_, screen), 0, 0, kInitialWidth,
                              kInitialHeight, 0, CopyFromParent, InputOutput, nullptr,
                              CWBackPixel | CWEventMask, &attributes);

    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const auto* text = reinterpret_cast<const unsigned char*>(title.data());
    const int length = static_cast<int>(title.size());
    XChangeProperty(display_, topLevel_, XA_WM_NAME, utf8, 8, PropModeReplace, text, length);
    XChangeProperty(display_, topLevel_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, text, length);

    std::string className = "vell-plugin-host";
    XClassHint classHint{className.data(), className.data()};
    XSetClassHint(display_, topLevel_, &classHint);
    XWMHints wmHints{};
    wmHints.flags = InputHint | StateHint;
    wmHints.input = True;
    wmHints.initial_state = NormalState;
    XSetWMHints(display_, topLevel_, &wmHints);

    wmProtocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    wmDeleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display_, topLevel_, &wmDeleteWindow_, 1);
    writeSizeHints();

    // Size changes of the plug-in's windows inside arrive as substructure events.
    attributes.event_mask = SubstructureNotifyMask;
    content_ = XCreateWindow(display_, topLevel_, 0, 0, kInitialWidth, kInitialHeight, 0,
                             CopyFromParent, InputOutput, nullptr, CWBackPixel | CWEventMask,
                             &attributes);
    XMapWindow(display_, content_);
    site_ = std::make_unique<x11::XEmbedSite>(display_, content_, size_.width, size_.height);

    const auto handler = [this](const XEvent& event) { handleEvent(event); };
    x11::watchWindow(topLevel_, handler);
    x11::watchWindow(content_, handler);
    // The plug-in looks the content window up through a connection of its own.
    XSync(display_, False);
}

void X11EditorWindow::destroyWindows() {
    if (topLevel_ == 0) return;
    x11::unwatchWindow(topLevel_);
    x11::unwatchWindow(content_);
    site_.reset();
    XDestroyWindow(display_, topLevel_);
    XFlush(display_);
    topLevel_ = 0;
    content_ = 0;
}

void X11EditorWindow::close() {
    if (!attached_) return;
    attached_ = false;
    onClosed_ = nullptr;
    // Before detaching: a view may ask for a size from its removed().
    target_->window = nullptr;
    plugin_->detachEditor();
    destroyWindows();
}

void X11EditorWindow::handleEvent(const XEvent& event) {
    if (event.xany.window == content_) {
        // The plug-in's windows inside, and what its XEmbed client asks.
        if (event.type == ConfigureNotify && event.xconfigure.window != content_) {
            // The plug-in resized its own window: the window follows.
            applySize(event.xconfigure.width, event.xconfigure.height);
        }
        site_->parentEvent(event);
        return;
    }
    switch (event.type) {
        case ClientMessage:
            if (event.xclient.message_type == wmProtocols_ && event.xclient.format == 32 &&
                static_cast<Atom>(event.xclient.data.l[0]) == wmDeleteWindow_) {
                userClosed();
            }
            break;
        case ConfigureNotify:
            if (event.xconfigure.window == topLevel_) userResized(event.xconfigure);
            break;
        case FocusIn:
        case FocusOut:
            focusChanged(event.xfocus);
            break;
        case KeyPress:
        case KeyRelease:
            site_->forwardKey(event.xkey);
            break;
        default:
            break;
    }
}

void X11EditorWindow::focusChanged(const XFocusChangeEvent& event) {
    // The pointer's comings and goings under a pointer-root focus, focus moving
    // between this window and its inferiors, and a keyboard grab's brief
    // round trip change nothing about who has the keyboard.
    if (event.detail == NotifyPointer || event.detail == NotifyInferior) return;
    if (event.type == FocusIn && event.mode != NotifyUngrab) site_->setFocused(true);
    if (event.type == FocusOut && event.mode != NotifyGrab) site_->setFocused(false);
}

void X11EditorWindow::userResized(const XConfigureEvent& event) {
    if (event.serial < ownResizeSerial_) return;
    const Size proposed{event.width, event.height};
    if (proposed == size_) return;
    Size accepted = size_;
    if (plugin_->canResizeEditor()) {
        int width = proposed.width;
        int height = proposed.height;
        if (plugin_->resizeEditor(width, height) && width >= 1 && height >= 1) accepted = {width, height};
    }
    // Also when nothing changed: the top-level goes back to the editor's size.
    resizeTo(accepted);
}

void ResizeTarget::requestSize(int width, int height) {
    if (x11::onLoopThread()) {
        if (window != nullptr) window->applySize(width, height);
        return;
    }
    dispatchToMain([target = shared_from_this(), width, height] {
        if (target->window != nullptr) target->window->applySize(width, height);
    });
}

void X11EditorWindow::userClosed() {
    if (userClosed_ || !attached_) return;
    userClosed_ = true;
    XWithdrawWindow(display_, topLevel_, XDefaultScreen(display_));
    XFlush(display_);
    // Moved out first: the owner may destroy this window from inside the call.
    const auto callback = std::exchange(onClosed_, nullptr);
    if (callback) callback();
}

void X11EditorWindow::applySize(int width, int height) {
    if (width < 1 || height < 1) return;
    if (Size{width, height} == size_) return;
    resizeTo({width, height});
}

void X11EditorWindow::resizeTo(Size size) {
    size_ = size;
    // A fixed window's hints name its one size: the new one, before the resize.
    if (!resizable_) writeSizeHints();
    ownResizeSerial_ = XNextRequest(display_);
    const auto width = static_cast<unsigned>(size.width);
    const auto height = static_cast<unsigned>(size.height);
    XResizeWindow(display_, topLevel_, width, height);
    XResizeWindow(display_, content_, width, height);
    site_->resize(size.width, size.height);
}

void X11EditorWindow::writeSizeHints() {
    XSizeHints hints{};
    hints.flags = PSize;
    hints.width = size_.width;
    hints.height = size_.height;
    if (!resizable_) {
        hints.flags |= PMinSize | PMaxSize;
        hints.min_width = hints.max_width = size_.width;
        hints.min_height = hints.max_height = size_.height;
    }
    XSetWMNormalHints(display_, topLevel_, &hints);
}

}  // namespace

const char* editorPlatformType() { return "X11EmbedWindowID"; }

std::unique_ptr<EditorWindow> EditorWindow::open(EditorClient& plugin, const std::string& title,
                                                 std::function<void()> onClosed,
                                                 std::string& error) {
    // Without the loop nothing would serve the window or the editor's own
    // descriptors and timers, and plug-ins crash attaching without a display.
    if (!x11::onLoopThread()) {
        error = "editor windows need the main-thread event loop";
        return nullptr;
    }
    Display* display = x11::connection();
    if (display == nullptr) {
        error = "editor windows need an X display";
        return nullptr;
    }
    auto window = std::make_unique<X11EditorWindow>(display, plugin, std::move(onClosed));
    if (!window->attach(title, error)) return nullptr;
    return window;
}

}  // namespace vell

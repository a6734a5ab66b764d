#include "core/x11_editor_view.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/test_controller.h"
#include "public.sdk/source/common/pluginview.h"

// Xlib last: its macros (None, Bool, Status ...) would collide with names in
// the SDK headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vell::testplugins {

using namespace Steinberg;

namespace {

// The X error seen while creating the window. Xlib reports errors through one
// process-wide handler; the view installs its own only around its own calls
// on the UI thread and restores the host's right after.
int lastXError = 0;

int recordXError(Display*, XErrorEvent* event) {
    lastXError = event->error_code;
    return 0;
}

// What an XEmbed client needs of the protocol.
constexpr long kXEmbedEmbeddedNotify = 0;
constexpr long kXEmbedWindowActivate = 1;
constexpr long kXEmbedWindowDeactivate = 2;
constexpr long kXEmbedFocusIn = 4;
constexpr long kXEmbedFocusOut = 5;
constexpr long kXEmbedMapped = 1 << 0;
constexpr long kXEmbedClientVersion = 1;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // VST3 interfaces: see test_controller.h

// UI thread only: the host calls every method, the timer and the descriptor
// handler on its UI thread.
class X11EditorView : public CPluginView, public Linux::ITimerHandler, public Linux::IEventHandler {
public:
    X11EditorView(TestController& owner, const PluginConfig& editorConfig, EditorStats& editorStats)
        : controller(&owner), config(editorConfig), stats(editorStats) {
        rect =
            ViewRect(0, 0, static_cast<int32>(config.editorWidth), static_cast<int32>(config.editorHeight));
        stats.views.fetch_add(1, std::memory_order_relaxed);
    }

    ~X11EditorView() override { closeWindow(); }

    tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override {
        return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue
                                                                                        : kResultFalse;
    }

    tresult PLUGIN_API attached(void* parent, FIDString type) override {
        tresult result = attachTo(parent, type);
        if (result != kResultOk) {
            stats.attachFailures.fetch_add(1, std::memory_order_relaxed);
            return result;
        }
        stats.attached.fetch_add(1, std::memory_order_relaxed);
        CPluginView::attached(parent, type);
        if (config.editorRequest == kRequestOnAttach) requestSize();
        return kResultOk;
    }

    tresult PLUGIN_API removed() override {
        if (runLoop) {
            runLoop->unregisterTimer(this);
            runLoop->unregisterEventHandler(this);
            runLoop = nullptr;
        }
        recordRemoval();
        closeWindow();
        stats.removed.fetch_add(1, std::memory_order_relaxed);
        return CPluginView::removed();
    }

    tresult PLUGIN_API getSize(ViewRect* size) override {
        if (size == nullptr) return kInvalidArgument;
        bool zero = config.editorZeroSize == kZeroAlways ||
                    (config.editorZeroSize == kZeroBefore && !isAttached()) ||
                    (config.editorZeroSize == kZeroAfter && isAttached());
        *size = zero ? ViewRect(0, 0, 0, 0) : rect;
        return kResultTrue;
    }

    tresult PLUGIN_API onSize(ViewRect* newSize) override {
        if (newSize == nullptr) return kInvalidArgument;
        CPluginView::onSize(newSize);
        stats.sizeChanges.fetch_add(1, std::memory_order_relaxed);
        stats.width.store(rect.getWidth(), std::memory_order_relaxed);
        stats.height.store(rect.getHeight(), std::memory_order_relaxed);
        if (display != nullptr && rect.getWidth() > 0 && rect.getHeight() > 0) {
            XResizeWindow(display, window, static_cast<unsigned>(rect.getWidth()),
                          static_cast<unsigned>(rect.getHeight()));
            draw();
            handleEvents(QueuedAlready);
        }
        return kResultTrue;
    }

    tresult PLUGIN_API canResize() override { return config.editorResizable ? kResultTrue : kResultFalse; }

    tresult PLUGIN_API checkSizeConstraint(ViewRect* size) override {
        if (size == nullptr) return kInvalidArgument;
        if (!config.editorResizable) return kResultFalse;
        auto fit = [](int32 value, std::uint32_t limit) {
            value = std::max(value, int32{1});
            return limit == 0 ? value : std::min(value, static_cast<int32>(limit));
        };
        *size = ViewRect(size->left, size->top, size->left + fit(size->getWidth(), config.editorMaxWidth),
                         size->top + fit(size->getHeight(), config.editorMaxHeight));
        return kResultTrue;
    }

    void PLUGIN_API onTimer() override {
        stats.timerCalls.fetch_add(1, std::memory_order_relaxed);
        if (config.editorRequest == kRequestOnTimer && !sizeRequested) requestSize();
    }

    void PLUGIN_API onFDIsSet(Linux::FileDescriptor) override {
        stats.fdCalls.fetch_add(1, std::memory_order_relaxed);
        handleEvents(QueuedAfterReading);
    }

    OBJ_METHODS(X11EditorView, CPluginView)
    DEFINE_INTERFACES
    DEF_INTERFACE(Linux::ITimerHandler)
    DEF_INTERFACE(Linux::IEventHandler)
    END_DEFINE_INTERFACES(CPluginView)
    REFCOUNT_METHODS(CPluginView)

private:
    tresult attachTo(void* parent, FIDString type) {
        if (isPlatformTypeSupported(type) != kResultTrue || display != nullptr) return kResultFalse;
        // Without the host's run loop nothing would ever service the window.
        if (plugFrame == nullptr) return kInvalidArgument;
        Linux::IRunLoop* loop = nullptr;
        if (plugFrame->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&loop)) != kResultOk ||
            loop == nullptr)
            return kInvalidArgument;
        IPtr<Linux::IRunLoop> hostLoop(loop, false);
        // No DISPLAY (or no server): fail cleanly instead of crashing the host.
        display = XOpenDisplay(nullptr);
        if (display == nullptr) return kResultFalse;
        if (!createWindow(reinterpret_cast<std::uintptr_t>(parent))) {
            closeWindow();
            return kResultFalse;
        }
        if (hostLoop->registerEventHandler(this, XConnectionNumber(display)) != kResultOk ||
            hostLoop->registerTimer(this, config.editorTimerMs) != kResultOk) {
            hostLoop->unregisterEventHandler(this);
            hostLoop->unregisterTimer(this);
            closeWindow();
            return kResultFalse;
        }
        runLoop = hostLoop;
        draw();
        handleEvents(QueuedAlready);
        return kResultOk;
    }

    bool createWindow(std::uintptr_t parent) {
        int screen = XDefaultScreen(display);
        XErrorHandler previous = XSetErrorHandler(recordXError);
        lastXError = 0;
        unsigned width = static_cast<unsigned>(std::max(rect.getWidth(), int32{1}));
        unsigned height = static_cast<unsigned>(std::max(rect.getHeight(), int32{1}));
        // An XEmbed client's window shows the host's black until it draws.
        const unsigned long background =
            xembedClient() ? XBlackPixel(display, screen) : colour(0x20, 0x30, 0x60);
        window = XCreateSimpleWindow(display, static_cast<::Window>(parent), 0, 0, width, height, 0,
                                     XBlackPixel(display, screen), background);
        XSelectInput(display, window, ExposureMask | StructureNotifyMask | KeyPressMask);
        if (xembedClient()) {
            // Created unmapped: the embedder maps it.
            xembedAtom = XInternAtom(display, "_XEMBED", False);
            writeXEmbedInfo(0);
        } else {
            // The background alone already makes the window visibly non-blank.
            XMapWindow(display, window);
        }
        XSync(display, False);
        XSetErrorHandler(previous);
        if (lastXError != 0) {
            window = 0;
            return false;
        }
        gc = XCreateGC(display, window, 0, nullptr);
        const unsigned char rgb[][3] = {
            {0xE0, 0x40, 0x40}, {0x40, 0xC0, 0x40}, {0x40, 0x60, 0xE0}, {0xF0, 0xD0, 0x30}};
        for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = colour(rgb[i][0], rgb[i][1], rgb[i][2]);
        stats.window.store(window, std::memory_order_relaxed);
        return true;
    }

    // Xlib moves events from the socket into its own queue during other
    // calls (XFlush, XSync, replies), and the host's run loop only sees the
    // socket: so after every call of its own the view handles what is queued
    // already, or an expose could wait until some unrelated event arrives.
    void handleEvents(int firstMode) {
        if (display == nullptr) return;
        for (int mode = firstMode;; mode = QueuedAlready) {
            bool exposed = false;
            while (XEventsQueued(display, mode) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                exposed = exposed || (event.type == Expose && event.xexpose.count == 0);
                exposed = handleClientEvent(event) || exposed;
                mode = QueuedAlready;
            }
            if (!exposed) return;
            draw();
        }
    }

    bool xembedClient() const { return config.editorXEmbed != kXEmbedOff; }

    void writeXEmbedInfo(long flags) {
        const Atom info = XInternAtom(display, "_XEMBED_INFO", False);
        const long values[2] = {kXEmbedClientVersion, flags};
        XChangeProperty(display, window, info, info, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values), 2);
    }

    // Maps, keys and XEmbed messages; true when the window has just become
    // ready to draw.
    bool handleClientEvent(XEvent& event) {
        const bool wasReady = readyToDraw();
        if (event.type == MapNotify && event.xmap.window == window) {
            mapped = true;
            stats.maps.fetch_add(1, std::memory_order_relaxed);
        } else if (event.type == UnmapNotify && event.xunmap.window == window) {
            mapped = false;
        } else if (event.type == KeyPress) {
            stats.keyPresses.fetch_add(1, std::memory_order_relaxed);
            stats.lastKeySym.store(XLookupKeysym(&event.xkey, 0), std::memory_order_relaxed);
        } else if (event.type == ClientMessage && xembedAtom != 0 && event.xclient.message_type == xembedAtom) {
            handleXEmbedMessage(event.xclient);
        }
        return !wasReady && readyToDraw();
    }

    void handleXEmbedMessage(const XClientMessageEvent& message) {
        switch (message.data.l[1]) {
            case kXEmbedEmbeddedNotify:
                embedded = true;
                stats.embedNotifies.fetch_add(1, std::memory_order_relaxed);
                stats.embedder.store(static_cast<std::uint64_t>(message.data.l[3]), std::memory_order_relaxed);
                stats.embedVersion.store(message.data.l[4], std::memory_order_relaxed);
                if (config.editorXEmbed == kXEmbedSetsMapped) writeXEmbedInfo(kXEmbedMapped);
                break;
            case kXEmbedWindowActivate:
                stats.activations.fetch_add(1, std::memory_order_relaxed);
                break;
            case kXEmbedWindowDeactivate:
                stats.deactivations.fetch_add(1, std::memory_order_relaxed);
                break;
            case kXEmbedFocusIn:
                stats.focusIns.fetch_add(1, std::memory_order_relaxed);
                break;
            case kXEmbedFocusOut:
                stats.focusOuts.fetch_add(1, std::memory_order_relaxed);
                break;
            default:
                break;
        }
    }

    // An XEmbed client draws nothing before it is mapped and embedded.
    bool readyToDraw() const { return !xembedClient() || (mapped && embedded); }

    // Appends the window's id to a property of the root window, which stays on
    // the server after the host process is gone: tests read it to tell that
    // the host detached the editor before exiting rather than leaving its
    // windows to the server's clean-up.
    void recordRemoval() {
        if (display == nullptr || window == 0) return;
        const long id = static_cast<long>(window);
        XChangeProperty(display, XDefaultRootWindow(display), XInternAtom(display, kRemovedEditorsProperty, False),
                        XA_WINDOW, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&id), 1);
    }

    void closeWindow() {
        if (display == nullptr) return;
        if (gc != nullptr) XFreeGC(display, gc);
        if (window != 0) XDestroyWindow(display, window);
        XCloseDisplay(display);
        display = nullptr;
        window = 0;
        gc = nullptr;
    }

    unsigned long colour(unsigned char red, unsigned char green, unsigned char blue) {
        XColor colour{};
        colour.red = static_cast<unsigned short>(red * 257);
        colour.green = static_cast<unsigned short>(green * 257);
        colour.blue = static_cast<unsigned short>(blue * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        Colormap map = XDefaultColormap(display, XDefaultScreen(display));
        return XAllocColor(display, map, &colour) != 0 ? colour.pixel
                                                       : XWhitePixel(display, XDefaultScreen(display));
    }

    // A picture inside a white frame, so a screenshot of the editor is never
    // blank or uniform: a checkerboard of four colours, or an XEmbed client's
    // gradient.
    void draw() {
        if (display == nullptr || gc == nullptr || !readyToDraw()) return;
        int width = std::max(rect.getWidth(), int32{1});
        int height = std::max(rect.getHeight(), int32{1});
        if (xembedClient()) {
            drawGradient(width, height);
        } else {
            drawCheckerboard(width, height);
        }
        XSetForeground(display, gc, XWhitePixel(display, XDefaultScreen(display)));
        XDrawRectangle(display, window, gc, 2, 2, static_cast<unsigned>(std::max(width - 5, 1)),
                       static_cast<unsigned>(std::max(height - 5, 1)));
        XFlush(display);
        stats.draws.fetch_add(1, std::memory_order_relaxed);
    }

    void drawCheckerboard(int width, int height) {
        constexpr int kCell = 20;
        for (int y = 0; y < height; y += kCell) {
            for (int x = 0; x < width; x += kCell) {
                XSetForeground(display, gc, palette[static_cast<std::size_t>((x / kCell + 2 * (y / kCell)) % 4)]);
                XFillRectangle(display, window, gc, x, y, kCell, kCell);
            }
        }
    }

    // Red across, green down: hundreds of colours, as a real editor's
    // picture has. Pixels are composed from the visual's masks, which on a
    // true-colour display needs no colour allocation per cell.
    void drawGradient(int width, int height) {
        const Visual* visual = XDefaultVisual(display, XDefaultScreen(display));
        auto channel = [](unsigned long mask, int value) {
            if (mask == 0) return 0UL;
            int shift = 0;
            while (((mask >> shift) & 1UL) == 0) ++shift;
            const unsigned long top = mask >> shift;
            return ((static_cast<unsigned long>(value) * top / 255UL) << shift) & mask;
        };
        constexpr int kCell = 4;
        for (int y = 0; y < height; y += kCell) {
            for (int x = 0; x < width; x += kCell) {
                const int red = x * 255 / width;
                const int green = y * 255 / height;
                XSetForeground(display, gc, channel(visual->red_mask, red) | channel(visual->green_mask, green) |
                                                channel(visual->blue_mask, 0x80));
                XFillRectangle(display, window, gc, x, y, kCell, kCell);
            }
        }
    }

    void requestSize() {
        sizeRequested = true;
        if (plugFrame == nullptr) return;
        ViewRect wanted(0, 0, static_cast<int32>(config.editorRequestWidth),
                        static_cast<int32>(config.editorRequestHeight));
        stats.resizeRequests.fetch_add(1, std::memory_order_relaxed);
        stats.resizeResult.store(plugFrame->resizeView(this, &wanted), std::memory_order_relaxed);
    }

    IPtr<TestController> controller;  // keeps `stats` alive as long as the view
    PluginConfig config;
    EditorStats& stats;
    IPtr<Linux::IRunLoop> runLoop;
    Display* display = nullptr;
    ::Window window = 0;
    GC gc = nullptr;
    std::array<unsigned long, 4> palette{};
    bool sizeRequested = false;
    // An XEmbed client's state.
    Atom xembedAtom = 0;
    bool mapped = false;
    bool embedded = false;
};

#pragma GCC diagnostic pop

}  // namespace

IPlugView* createX11EditorView(TestController& controller, const PluginConfig& config, EditorStats& stats) {
    return new X11EditorView(controller, config, stats);
}

}  // namespace vell::testplugins

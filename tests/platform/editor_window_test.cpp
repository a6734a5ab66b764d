#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/editor_window.h"
#include "platform/fake_editor_plugin.h"
#include "platform/loop_driver.h"
#include "platform/main_loop.h"
#include "platform/xembed_client.h"
#include "support/own_process.h"
#include "support/x_close_request.h"
#include "support/x_window_size.h"
#include "support/x_window_tree.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vell::test {
namespace {

using namespace std::chrono_literals;
using Size = FakeEditorPlugin::Size;

// The test's own look at the server, from the driver thread, as the user's
// side (window manager, xdotool) would see it.
class XProbe {
public:
    XProbe() : display_(XOpenDisplay(nullptr)) {}
    ~XProbe() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool connected() const { return display_ != nullptr; }

    Window parentOf(Window window) { return parentWindow(display_, window); }
    unsigned topLevelCount() {
        return static_cast<unsigned>(childWindows(display_, XDefaultRootWindow(display_)).size());
    }
    Size size(Window window) { return windowSize(display_, window); }
    bool exists(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) != 0;
    }
    int mapState(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return attributes.map_state;
    }
    std::string textProperty(Window window, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data);
        std::string text(reinterpret_cast<const char*>(data), data != nullptr ? count : 0);
        if (data != nullptr) XFree(data);
        return text;
    }
    bool acceptsDelete(Window window) {
        Atom* protocols = nullptr;
        int count = 0;
        bool found = false;
        if (XGetWMProtocols(display_, window, &protocols, &count) != 0) {
            const Atom deleteWindow = XInternAtom(display_, "WM_DELETE_WINDOW", False);
            for (int i = 0; i < count; ++i) found = found || protocols[i] == deleteWindow;
            XFree(protocols);
        }
        return found;
    }
    // Minimum and maximum size from the size hints; {0, 0} where not set.
    std::pair<Size, Size> sizeLimits(Window window) {
        XSizeHints hints{};
        long supplied = 0;
        XGetWMNormalHints(display_, window, &hints, &supplied);
        const Size minimum = (hints.flags & PMinSize) != 0 ? Size{hints.min_width, hints.min_height}
                                                           : Size{0, 0};
        const Size maximum = (hints.flags & PMaxSize) != 0 ? Size{hints.max_width, hints.max_height}
                                                           : Size{0, 0};
        return {minimum, maximum};
    }
    // Waits until the server has handled everything this connection sent.
    void sync() { XSync(display_, False); }
    // The user drags the window's edge.
    void resize(Window window, int width, int height) { resizeAsWindowManager(display_, window, width, height); }
    // What a window manager sends when the user clicks the close button.
    void sendDelete(Window window) { sendCloseRequest(display_, window); }
    // What a window manager does when the user clicks into a window, or
    // into another one.
    void focus(Window window) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    void focusElsewhere() { focus(XDefaultRootWindow(display_)); }
    // A key the user presses while `window` has the focus, as the server
    // delivers it when the pointer is not over an inner window taking keys.
    void pressKey(Window window, unsigned keycode) {
        XEvent event{};
        event.xkey.type = KeyPress;
        event.xkey.window = window;
        event.xkey.root = XDefaultRootWindow(display_);
        event.xkey.keycode = keycode;
        event.xkey.same_screen = True;
        XSendEvent(display_, window, False, KeyPressMask, &event);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// The windows an open editor window consists of, found from the parent the
// plug-in was handed.
struct Windows {
    Window topLevel = 0;
    Window content = 0;
};

Windows windowsOf(LoopDriver& loop, FakeEditorPlugin& plugin, XProbe& probe) {
    const Window content = loop.onMain([&] { return plugin.parent(); });
    return {probe.parentOf(content), content};
}

bool reachesSize(XProbe& probe, const Windows& windows, Size size) {
    return LoopDriver::waitUntil(
        [&] { return probe.size(windows.topLevel) == size && probe.size(windows.content) == size; });
}

// Opens a window on the loop thread, as the session's request handler does.
std::unique_ptr<EditorWindow> openEditor(LoopDriver& loop, FakeEditorPlugin& plugin,
                                         const std::string& title,
                                         std::function<void()> onClosed = [] {}) {
    return loop.onMain([&] {
        std::string error;
        auto window = EditorWindow::open(plugin, title, std::move(onClosed), error);
        EXPECT_EQ(error, "");
        return window;
    });
}

class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.error(); }

private:
    Xvfb server_;
};

TEST_F(EditorWindowTest, OpensTitledAt640x480ThenTakesTheEditorsSize) {
    struct Case {
        Size reported;
        Size shown;
    };
    // Editors that cannot tell their size report 0 x 0 and keep the first size.
    for (const Case& c : {Case{{320, 240}, {320, 240}}, Case{{0, 0}, {640, 480}}}) {
        SCOPED_TRACE(testing::Message() << "reported " << c.reported.first << "x" << c.reported.second);
        EXPECT_TRUE(runInOwnProcess([&] {
            FakeEditorPlugin::Options options;
            options.reportedWidth = c.reported.first;
            options.reportedHeight = c.reported.second;
            FakeEditorPlugin plugin(options);
            const std::string title = "Échelle – Delay";
            runLoopWithDriver([&](LoopDriver& loop) {
                XProbe probe;
                ASSERT_TRUE(probe.connected());
                auto window = openEditor(loop, plugin, title);
                ASSERT_NE(window, nullptr);
                const Windows windows = windowsOf(loop, plugin, probe);
                EXPECT_EQ(loop.onMain([&] { return plugin.parentSizeAtAttach(); }), Size(640, 480));
                EXPECT_TRUE(reachesSize(probe, windows, c.shown));
                EXPECT_EQ(probe.textProperty(windows.topLevel, "WM_NAME"), title);
                EXPECT_EQ(probe.textProperty(windows.topLevel, "_NET_WM_NAME"), title);
                EXPECT_TRUE(probe.acceptsDelete(windows.topLevel));
                EXPECT_TRUE(LoopDriver::waitUntil([&] { return probe.mapState(windows.topLevel) == IsViewable; }));
                // Not resizable: the hints pin the window to the editor's size.
                EXPECT_EQ(probe.sizeLimits(windows.topLevel), std::make_pair(c.shown, c.shown));

                // The editor's timer runs on the loop while the window is open.
                EXPECT_TRUE(LoopDriver::waitUntil([&] { return loop.onMain([&] { return plugin.timerFires(); }) >= 3; }));
                loop.onMain([&] { window.reset(); });
                EXPECT_EQ(loop.onMain([&] { return plugin.timerReferencesHeldByHost(); }), 0);
            });
            EXPECT_EQ(plugin.detachCalls(), 1);
        }));
    }
}

TEST_F(EditorWindowTest, UserResizesGoThroughTheEditor) {
    struct Case {
        const char* name;
        bool resizable;
        bool refuse;
        Size dragged;
        Size result;
        bool asksEditor;
    };
    const Size initial{320, 240};
    const Case cases[] = {
        {"accepted as dragged", true, false, {600, 450}, {600, 450}, true},
        {"adjusted by the editor", true, false, {500, 500}, {400, 300}, true},
        {"refused by the editor", true, true, {600, 450}, initial, true},
        {"fixed-size editor", false, false, {600, 450}, initial, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(runInOwnProcess([&] {
            FakeEditorPlugin::Options options;
            options.resizable = c.resizable;
            options.refuseResize = c.refuse;
            FakeEditorPlugin plugin(options);
            runLoopWithDriver([&](LoopDriver& loop) {
                XProbe probe;
                ASSERT_TRUE(probe.connected());
                auto window = openEditor(loop, plugin, "Resizing");
                ASSERT_NE(window, nullptr);
                const Windows windows = windowsOf(loop, plugin, probe);
                ASSERT_TRUE(reachesSize(probe, windows, initial));
                const auto limits = probe.sizeLimits(windows.topLevel);
                EXPECT_EQ(limits.second == initial, !c.resizable) << "maximum size hint";

                probe.resize(windows.topLevel, c.dragged.first, c.dragged.second);
                if (c.asksEditor) {
                    EXPECT_TRUE(LoopDriver::waitUntil(
                        [&] { return !loop.onMain([&] { return plugin.resizeEditorCalls(); }).empty(); }));
                }
                // The server showed the dragged size first, so reaching the
                // result means the window answered the drag.
                EXPECT_TRUE(reachesSize(probe, windows, c.result));
                const auto calls = loop.onMain([&] { return plugin.resizeEditorCalls(); });
                if (c.asksEditor) {
                    EXPECT_EQ(calls, std::vector<Size>{c.dragged});
                } else {
                    EXPECT_TRUE(calls.empty());
                }
                loop.onMain([&] { window.reset(); });
            });
        }));
    }
}

TEST_F(EditorWindowTest, FollowsTheEditorsOwnSizeRequests) {
    EXPECT_TRUE(runInOwnProcess([&] {
        FakeEditorPlugin plugin({});
        runLoopWithDriver([&](LoopDriver& loop) {
            XProbe probe;
            ASSERT_TRUE(probe.connected());
            auto window = openEditor(loop, plugin, "Sizes");
            ASSERT_NE(window, nullptr);
            const Windows windows = windowsOf(loop, plugin, probe);
            ASSERT_TRUE(reachesSize(probe, windows, Size(320, 240)));

            // A side below 1 is ignored. The second posted call runs after the
            // loop has sent what the first one asked for.
            loop.onMain([&] { plugin.requestSize(0, 300); });
            loop.onMain([] {});
            probe.sync();
            EXPECT_EQ(probe.size(windows.topLevel), Size(320, 240));
            EXPECT_EQ(probe.sizeLimits(windows.topLevel),
                      std::make_pair(Size(320, 240), Size(320, 240)));

            loop.onMain([&] { plugin.requestSize(360, 270); });
            EXPECT_TRUE(reachesSize(probe, windows, Size(360, 270)));
            // A fixed-size window keeps its hints at its one size.
            EXPECT_EQ(probe.sizeLimits(windows.topLevel),
                      std::make_pair(Size(360, 270), Size(360, 270)));

            // From another thread the request waits for the main thread.
            std::promise<void> blocking, release;
            std::shared_future<void> released = release.get_future().share();
            dispatchToMain([&blocking, released] {
                blocking.set_value();
                released.wait();
            });
            blocking.get_future().wait();
            plugin.requestSize(400, 350);
            probe.sync();
            EXPECT_EQ(probe.size(windows.topLevel), Size(360, 270));
            release.set_value();
            EXPECT_TRUE(reachesSize(probe, windows, Size(400, 350)));

            // The editor resizing its own window without asking.
            loop.onMain([&] { plugin.resizeOwnWindow(300, 200); });
            EXPECT_TRUE(reachesSize(probe, windows, Size(300, 200)));
            loop.onMain([&] { window.reset(); });
        });
    }));
}

TEST_F(EditorWindowTest, CloseButtonReportsOnceAndLeavesTheDetachToTheOwner) {
    // The owner deletes the window later, or at once from inside the callback.
    for (const bool deleteInCallback : {false, true}) {
        SCOPED_TRACE(deleteInCallback ? "deleted in the callback" : "deleted later");
        EXPECT_TRUE(runInOwnProcess([&] {
            FakeEditorPlugin plugin({});
            int closedCalls = 0;
            std::unique_ptr<EditorWindow> window;
            runLoopWithDriver([&](LoopDriver& loop) {
                XProbe probe;
                ASSERT_TRUE(probe.connected());
                loop.onMain([&] {
                    std::string error;
                    window = EditorWindow::open(plugin, "Closing", [&] {
                        ++closedCalls;
                        if (deleteInCallback) window.reset();
                    }, error);
                });
                ASSERT_TRUE(loop.onMain([&] { return window != nullptr; }));
                const Windows windows = windowsOf(loop, plugin, probe);

                probe.sendDelete(windows.topLevel);
                EXPECT_TRUE(LoopDriver::waitUntil([&] { return loop.onMain([&] { return closedCalls; }) == 1; }));
                if (!deleteInCallback) {
                    EXPECT_TRUE(LoopDriver::waitUntil([&] { return probe.mapState(windows.topLevel) == IsUnmapped; }))
                        << "hidden when closed";
                    // A second click while the owner has not got round to it yet.
                    probe.sendDelete(windows.topLevel);
                    std::this_thread::sleep_for(200ms);
                    EXPECT_EQ(loop.onMain([&] { return plugin.detachCalls(); }), 0);
                    loop.onMain([&] { window.reset(); });
                }
                EXPECT_EQ(loop.onMain([&] { return plugin.detachCalls(); }), 1);
                EXPECT_TRUE(LoopDriver::waitUntil([&] { return !probe.exists(windows.topLevel); }));
            });
            EXPECT_EQ(closedCalls, 1);
        }));
    }
}

TEST_F(EditorWindowTest, CloseDetachesOnceWithoutReporting) {
    EXPECT_TRUE(runInOwnProcess([&] {
        FakeEditorPlugin plugin({});
        int closedCalls = 0;
        runLoopWithDriver([&](LoopDriver& loop) {
            XProbe probe;
            ASSERT_TRUE(probe.connected());
            auto window = openEditor(loop, plugin, "Closing", [&] { ++closedCalls; });
            ASSERT_NE(window, nullptr);
            const Windows windows = windowsOf(loop, plugin, probe);
            // A request the plug-in makes from its own thread as the window goes
            // (the fake also asks from its detach, as a view's removed() may).
            const std::shared_ptr<EditorResizeSink> lateSink = loop.onMain([&] { return plugin.resizeSink(); });
            ASSERT_NE(lateSink, nullptr);

            loop.onMain([&] { window->close(); });
            EXPECT_EQ(loop.onMain([&] { return plugin.detachCalls(); }), 1);
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return !probe.exists(windows.topLevel); }));
            lateSink->requestSize(500, 400);
            loop.onMain([&] {
                window->close();
                window.reset();
            });
            lateSink->requestSize(510, 410);
            loop.onMain([] {});
            EXPECT_EQ(loop.onMain([&] { return plugin.detachCalls(); }), 1);
        });
        EXPECT_EQ(closedCalls, 0);
    }));
}

// A plug-in's thread asking for sizes while the window opens, follows and
// closes on the main thread: the sink is all the two threads share, and it
// must need no lock the plug-in could wait on (run under ThreadSanitizer).
TEST_F(EditorWindowTest, SizeRequestsFromAPluginThreadRaceNothingAsTheWindowCloses) {
    EXPECT_TRUE(runInOwnProcess([&] {
        FakeEditorPlugin plugin({});
        runLoopWithDriver([&](LoopDriver& loop) {
            auto window = openEditor(loop, plugin, "Racing", [] {});
            ASSERT_NE(window, nullptr);
            const std::shared_ptr<EditorResizeSink> sink = loop.onMain([&] { return plugin.resizeSink(); });
            ASSERT_NE(sink, nullptr);
            std::atomic<bool> stop{false};
            std::atomic<int> made{0};
            std::thread pluginThread([&] {
                for (int i = 0; !stop.load(std::memory_order_relaxed) || i < 200; ++i) {
                    sink->requestSize(300 + i % 40, 200 + i % 30);
                    made.store(i + 1, std::memory_order_relaxed);
                }
            });
            // Some requests land while the window is still there.
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return made.load(std::memory_order_relaxed) >= 50; }));
            loop.onMain([&] {
                window->close();
                window.reset();
            });
            stop.store(true, std::memory_order_relaxed);
            pluginThread.join();
            // The requests still queued find the window gone.
            loop.onMain([] {});
            EXPECT_EQ(loop.onMain([&] { return plugin.detachCalls(); }), 1);
        });
    }));
}

TEST_F(EditorWindowTest, FailedAttachmentLeavesNoWindow) {
    EXPECT_TRUE(runInOwnProcess([&] {
        FakeEditorPlugin::Options options;
        options.attachError = "IPlugView::attached failed";
        FakeEditorPlugin plugin(options);
        runLoopWithDriver([&](LoopDriver& loop) {
            XProbe probe;
            ASSERT_TRUE(probe.connected());
            const unsigned before = probe.topLevelCount();
            std::string error;
            const bool opened = loop.onMain([&] {
                return EditorWindow::open(plugin, "Failing", [] {}, error) != nullptr;
            });
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, "IPlugView::attached failed");
            // The sink handed to the failed attachment reaches no window.
            const auto sink = loop.onMain([&] { return plugin.resizeSink(); });
            ASSERT_NE(sink, nullptr);
            sink->requestSize(500, 400);
            loop.onMain([] {});
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return probe.topLevelCount() == before; }));
        });
        EXPECT_EQ(plugin.attachCalls(), 1);
        EXPECT_EQ(plugin.detachCalls(), 0);
    }));
}

// Editors whose toolkit waits for an XEmbed embedder: the window maps them,
// tells them so, and keeps them at the view's size. A window without
// _XEMBED_INFO maps itself and is left alone until it carries the property.
TEST_F(EditorWindowTest, EmbedsAnXEmbedClientAppearingInItsParent) {
    using Arrival = XEmbedClient::Arrival;
    struct Case {
        const char* name;
        Arrival arrival;
        bool info;
        long version;
        long flags;
    };
    const Case cases[] = {
        {"created inside, flags 0", Arrival::kCreatedInside, true, 1, 0},
        {"reparented in, flags 0", Arrival::kReparentedIn, true, 1, 0},
        {"created inside, mapped flag set", Arrival::kCreatedInside, true, 0, kXEmbedMapped},
        {"without _XEMBED_INFO until later", Arrival::kCreatedInside, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(runInOwnProcess([&] {
            FakeEditorPlugin plugin({});
            runLoopWithDriver([&](LoopDriver& loop) {
                XProbe probe;
                ASSERT_TRUE(probe.connected());
                auto window = openEditor(loop, plugin, "Embedding");
                ASSERT_NE(window, nullptr);
                const Windows windows = windowsOf(loop, plugin, probe);
                ASSERT_TRUE(reachesSize(probe, windows, Size(320, 240)));
                XEmbedClient client(windows.content, c.arrival, c.info, c.version, c.flags);
                ASSERT_TRUE(client.connected());
                const auto embedded = [&] { return client.mapState() == IsViewable; };
                if (!c.info) {
                    std::this_thread::sleep_for(200ms);
                    client.poll();
                    EXPECT_EQ(client.mapState(), IsUnmapped) << "left to map itself";
                    EXPECT_TRUE(client.messages().empty());
                    EXPECT_EQ(client.size(), Size(100, 80));
                    client.setInfo(c.version, c.flags);
                }
                ASSERT_TRUE(LoopDriver::waitUntil(embedded));
                // The protocol version in use is the smaller of the two; the
                // embedder speaks version 0.
                const XEmbedMessage notify{kEmbeddedNotify, 0, static_cast<long>(windows.content), 0};
                EXPECT_TRUE(LoopDriver::waitUntil([&] {
                    client.poll();
                    return !client.messages().empty();
                }));
                EXPECT_EQ(client.messages(), std::vector<XEmbedMessage>{notify});
                EXPECT_TRUE(LoopDriver::waitUntil([&] { return client.size() == Size(320, 240); }));

                loop.onMain([&] { plugin.requestSize(360, 270); });
                EXPECT_TRUE(reachesSize(probe, windows, Size(360, 270)));
                EXPECT_TRUE(LoopDriver::waitUntil([&] { return client.size() == Size(360, 270); }));
                loop.onMain([&] { window.reset(); });
            });
        }));
    }
}

// Mapped at once although its flags say 0, then following XEMBED_MAPPED: a
// flag that was set and is cleared unmaps, a flag that was never set does not.
TEST_F(EditorWindowTest, FollowsTheClientsMappedFlag) {
    EXPECT_TRUE(runInOwnProcess([&] {
        FakeEditorPlugin plugin({});
        runLoopWithDriver([&](LoopDriver& loop) {
            XProbe probe;
            ASSERT_TRUE(probe.connected());
            auto window = openEditor(loop, plugin, "Mapping");
            ASSERT_NE(window, nullptr);
            const Windows windows = windowsOf(loop, plugin, probe);
            XEmbedClient client(windows.content, XEmbedClient::Arrival::kCreatedInside, true, 1, 0);
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(LoopDriver::waitUntil([&] { return client.mapState() == IsViewable; }));

            client.setInfo(1, 0);
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(client.mapState(), IsViewable) << "a flag never set is no reason to unmap";
            client.setInfo(1, kXEmbedMapped);
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(client.mapState(), IsViewable);
            client.setInfo(1, 0);
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return client.mapState() == IsUnmapped; }));
            client.setInfo(1, kXEmbedMapped);
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return client.mapState() == IsViewable; }));
            client.poll();
            EXPECT_EQ(client.messages().size(), 1u) << "embedded once";
            loop.onMain([&] { window.reset(); });
        });
    }));
}

// The top-level's focus goes on to the client as XEmbed activation and focus
// messages, whether it had the focus before the client appeared or gains it
// later, keys the top-level receives reach the client's window, and a request
// for the focus is answered while the window has it.
TEST_F(EditorWindowTest, ForwardsFocusAndKeysToTheClient) {
    for (const bool focusedFirst : {true, false}) {
        SCOPED_TRACE(focusedFirst ? "focused before the client appeared" : "focused later");
        EXPECT_TRUE(runInOwnProcess([&] {
            FakeEditorPlugin plugin({});
            runLoopWithDriver([&](LoopDriver& loop) {
                XProbe probe;
                ASSERT_TRUE(probe.connected());
                auto window = openEditor(loop, plugin, "Focus");
                ASSERT_NE(window, nullptr);
                const Windows windows = windowsOf(loop, plugin, probe);
                ASSERT_TRUE(LoopDriver::waitUntil([&] { return probe.mapState(windows.topLevel) == IsViewable; }));
                // The host hears of the focus before the client's creation.
                if (focusedFirst) probe.focus(windows.topLevel);
                XEmbedClient client(windows.content, XEmbedClient::Arrival::kCreatedInside, true, 1, 0);
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(LoopDriver::waitUntil([&] { return client.mapState() == IsViewable; }));
                if (!focusedFirst) probe.focus(windows.topLevel);

                const auto received = [&](std::size_t count) {
                    return LoopDriver::waitUntil([&] {
                        client.poll();
                        return client.messages().size() >= count;
                    });
                };
                const long content = static_cast<long>(windows.content);
                std::vector<XEmbedMessage> expected = {{kEmbeddedNotify, 0, content, 0},
                                                       {kWindowActivate, 0, 0, 0},
                                                       {kFocusIn, 0, 0, 0}};
                EXPECT_TRUE(received(3));
                EXPECT_EQ(client.messages(), expected);

                probe.pressKey(windows.topLevel, 38);
                EXPECT_TRUE(LoopDriver::waitUntil([&] {
                    client.poll();
                    return !client.keys().empty();
                }));
                EXPECT_EQ(client.keys(), std::vector<unsigned>{38});
                // A text field clicked into asks for the focus it has.
                client.send(windows.content, kRequestFocus);
                expected.push_back({kFocusIn, 0, 0, 0});
                EXPECT_TRUE(received(4));

                probe.focusElsewhere();
                expected.push_back({kFocusOut, 0, 0, 0});
                expected.push_back({kWindowDeactivate, 0, 0, 0});
                EXPECT_TRUE(received(6));
                // Without the focus a request changes nothing.
                client.send(windows.content, kRequestFocus);
                std::this_thread::sleep_for(200ms);
                client.poll();
                EXPECT_EQ(client.messages(), expected);
                loop.onMain([&] { window.reset(); });
            });
        }));
    }
}

// Plug-ins crash attaching without a display, and without the loop nothing
// would serve their editors: both refuse before the plug-in is called.
TEST(EditorWindowWithoutDisplay, FailsClearlyWithoutCallingThePlugin) {
    FakeEditorPlugin outsideTheLoop({});
    std::string error;
    EXPECT_EQ(EditorWindow::open(outsideTheLoop, "Headless", [] {}, error), nullptr);
    EXPECT_EQ(error, "editor windows need the main-thread event loop");
    EXPECT_EQ(outsideTheLoop.attachCalls(), 0);

    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        FakeEditorPlugin plugin({});
        std::string message;
        runLoopWithDriver([&](LoopDriver& loop) {
            EXPECT_FALSE(loop.onMain([&] {
                return EditorWindow::open(plugin, "No display", [] {}, message) != nullptr;
            }));
        });
        EXPECT_EQ(message, "editor windows need an X display");
        EXPECT_EQ(plugin.attachCalls(), 0);
        EXPECT_EQ(plugin.resizeSink(), nullptr);
    }));
}

}  // namespace
}  // namespace vell::test

// Editor requests of a windowed session on a private X server: opening,
// closing, the user closing a window, and the deferred clean-up.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "session/session_harness.h"
#include "support/jack_server.h"
#include "support/x_close_request.h"
#include "support/xvfb.h"

namespace vell::test {
namespace {

namespace tp = testplugins;
using Clock = std::chrono::steady_clock;

// Windows of the session come and go while the test looks at them: a window
// gone between listing and reading it is simply not there.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The test's own connection, acting as the window manager would.
class Desktop {
public:
    Desktop() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(&ignoreXError); }
    ~Desktop() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool connected() const { return display_ != nullptr; }

    // The mapped top-level windows titled `title`.
    std::vector<Window> windows(const std::string& title) {
        std::vector<Window> found;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XSync(display_, False);
        XQueryTree(display_, XDefaultRootWindow(display_), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (name(children[i]) == title && XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                found.push_back(children[i]);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // The user clicks the window's close button.
    void close(Window window) { sendCloseRequest(display_, window); }

private:
    // WM_NAME in whatever encoding the window set it.
    std::string name(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long length = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format,
                           &length, &after, &data);
        std::string text(reinterpret_cast<const char*>(data), data != nullptr ? length : 0);
        if (data != nullptr) XFree(data);
        return text;
    }

    Display* display_;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class SessionEditors : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ready()) << xvfb.error();
        ASSERT_TRUE(desktop.connected());
        ASSERT_TRUE(server.start()) << server.output();
        SessionProcess::Options options;
        options.headless = false;
        options.jackServer = server.name();
        session = std::make_unique<SessionProcess>(options);
        ASSERT_TRUE(session->waitEvent("audio", 10s)) << session->errText();
        ASSERT_EQ(request({{"op", "load"}, {"slot", "ed"}, {"plugin", testPlugin(tp::kEditor)}})["hasEditor"], true);
    }

    void TearDown() override {
        if (!session) return;
        EXPECT_EQ(session->finish(), 0) << session->errText();
        EXPECT_EQ(session->pendingOut(), "");
        EXPECT_TRUE(session->takeEvents().empty());
    }

    json request(json body) {
        body["id"] = session->nextId();
        return session->result(body);
    }
    json openEditor() { return request({{"op", "openEditor"}, {"slot", "ed"}}); }
    std::vector<Window> editorWindows() { return desktop.windows(tp::kEditor.name); }

    Xvfb xvfb;  // first: DISPLAY names it for the session and the desktop
    Desktop desktop;
    JackServer server;
    std::unique_ptr<SessionProcess> session;
};

TEST_F(SessionEditors, OpenTwiceCloseAndReopen) {
    EXPECT_EQ(openEditor(), json::object());
    EXPECT_EQ(session->takeEvents(), (std::vector<json>{{{"event", "editorOpened"}, {"slot", "ed"}}}));
    EXPECT_TRUE(waitUntil([&] { return editorWindows().size() == 1; }));
    EXPECT_EQ(openEditor(), (json{{"alreadyOpen", true}}));
    EXPECT_TRUE(session->takeEvents().empty());
    // An open editor keeps the engine awake.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(request({{"op", "engine"}, {"action", "poll"}})["dsp"]["sleeping"], false);

    EXPECT_EQ(request({{"op", "closeEditor"}, {"slot", "ed"}}), json::object());
    EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
    EXPECT_EQ(request({{"op", "closeEditor"}, {"slot", "ed"}}), json::object());
    EXPECT_EQ(openEditor(), json::object());
    EXPECT_EQ(session->takeEvents().size(), 1u);
    // Unloading closes the window without a word.
    EXPECT_EQ(request({{"op", "unload"}, {"slot", "ed"}}), json::object());
    EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
}

TEST_F(SessionEditors, WindowTheUserClosesIsReportedOnceAndCleanedUp) {
    EXPECT_EQ(openEditor(), json::object());
    session->takeEvents();
    ASSERT_TRUE(waitUntil([&] { return editorWindows().size() == 1; }));
    desktop.close(editorWindows().front());
    EXPECT_EQ(session->waitEvent("editorClosed"), (json{{"event", "editorClosed"}, {"slot", "ed"}}));
    EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
    // The clean-up ran before this request: a new window opens.
    EXPECT_EQ(openEditor(), json::object());
    EXPECT_EQ(session->takeEvents(), (std::vector<json>{{{"event", "editorOpened"}, {"slot", "ed"}}}));
    EXPECT_TRUE(waitUntil([&] { return editorWindows().size() == 1; }));

    // A reload replaces the window without "editorClosed"; the new plug-in has none.
    EXPECT_EQ(request({{"op", "setState"}, {"slot", "ed"}})["plugin"]["name"], tp::kEditor.name);
    EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
    EXPECT_EQ(openEditor(), json::object());
    session->takeEvents();
}

TEST_F(SessionEditors, PluginWithoutAnEditorViewIsRefused) {
    request({{"op", "load"}, {"slot", "inst"}, {"plugin", testPlugin(tp::kInstrument)}});
    const json answer = session->call({{"id", 1}, {"op", "openEditor"}, {"slot", "inst"}});
    EXPECT_EQ(answer["code"], "invalid");
    EXPECT_EQ(answer["message"], "plugin has no editor view");
    // No window was kept: the next attempt is refused the same way.
    EXPECT_EQ(session->call({{"id", 2}, {"op", "openEditor"}, {"slot", "inst"}})["code"], "invalid");
}

}  // namespace
}  // namespace vell::test

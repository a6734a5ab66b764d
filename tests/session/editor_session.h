// A windowed session of the program on a private X server, with the test's
// own connection acting as the desktop and window manager around it.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/session_harness.h"
#include "support/jack_server.h"
#include "support/x_close_request.h"
#include "support/x_window_size.h"
#include "support/x_window_tree.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace vell::test {

namespace tp = testplugins;
using Clock = std::chrono::steady_clock;

// Windows of the session come and go while the test looks at them: a window
// gone between listing and reading it is simply not there.
inline int ignoreXError(Display*, XErrorEvent*) { return 0; }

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

    // The mapped top-level windows titled `title`, inside the frames of a
    // window manager if one runs.
    std::vector<Window> windows(const std::string& title) {
        std::vector<Window> found;
        XSync(display_, False);
        for (const Window topLevel : childWindows(display_, XDefaultRootWindow(display_))) {
            std::vector<Window> candidates = childWindows(display_, topLevel);
            candidates.push_back(topLevel);
            for (const Window window : candidates) {
                if (name(window) == title && viewable(window)) found.push_back(window);
            }
        }
        return found;
    }

    // The user clicks the window's close button.
    void close(Window window) { sendCloseRequest(display_, window); }

    std::pair<int, int> size(Window window) { return windowSize(display_, window); }
    // The user drags the window's edge.
    void resize(Window window, int width, int height) { resizeAsWindowManager(display_, window, width, height); }

    // While the server is grabbed it serves this connection only: the
    // session's main thread stops at its next round trip to the server.
    void grabServer() {
        XGrabServer(display_);
        XSync(display_, False);
    }
    void ungrabServer() {
        XUngrabServer(display_);
        XSync(display_, False);
    }

    // The window ids the test editors recorded on the root window as they
    // were removed, and a fresh start for the next count.
    std::vector<unsigned long> removedEditors() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, XDefaultRootWindow(display_),
                           XInternAtom(display_, testplugins::kRemovedEditorsProperty, False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &count, &after, &data);
        std::vector<unsigned long> ids;
        // Xlib hands format-32 data out as longs.
        const auto* values = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; data != nullptr && format == 32 && i < count; ++i) {
            ids.push_back(static_cast<unsigned long>(values[i]));
        }
        if (data != nullptr) XFree(data);
        return ids;
    }
    std::vector<Window> children(Window window) { return childWindows(display_, window); }
    Window parentOf(Window window) { return parentWindow(display_, window); }
    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
    }
    bool hasProperty(Window window, const char* name) { return hasWindowProperty(display_, window, name); }
    // A window manager gives `window` the keyboard focus.
    void focus(Window window) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    // The window that has the keyboard focus.
    Window focused() {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        return window;
    }
    // Whether a window manager has announced itself on the root window.
    bool managed() { return hasProperty(XDefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK"); }

    void forgetRemovedEditors() {
        XDeleteProperty(display_, XDefaultRootWindow(display_),
                        XInternAtom(display_, testplugins::kRemovedEditorsProperty, False));
        XSync(display_, False);
    }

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

template <class Condition>
bool waitUntil(Condition condition) {
    return vell::test::waitUntil(condition, 5s);
}

using Size = std::pair<int, int>;

// The image tools and the window manager are no programs under test: they run
// without the test environment's preloads, which a sanitizer build would have
// report their leaks.
inline const std::vector<std::string> kToolEnvironment = {"LD_PRELOAD="};

// The distinct colours of an image file, and its size; 0 colours when the
// file cannot be read.
struct ImageSummary {
    long colours = 0;
    Size size{0, 0};
};

inline ImageSummary summarize(const std::string& path) {
    const ProcessResult info =
        runProcess({"/usr/bin/convert", path, "-format", "%k %w %h", "info:"}, {}, 20s, kToolEnvironment);
    ImageSummary summary;
    if (info.exitStatus != 0 ||
        std::sscanf(info.out.c_str(), "%ld %d %d", &summary.colours, &summary.size.first, &summary.size.second) != 3) {
        return {};
    }
    return summary;
}

// A screenshot of `window` written to `path`, summarized; 0 colours when it
// could not be taken.
inline ImageSummary screenshot(Window window, const std::string& path) {
    ::unlink(path.c_str());
    if (runProcess({"/usr/bin/import", "-window", std::to_string(window), "png:" + path}, {}, 20s, kToolEnvironment)
            .exitStatus != 0) {
        return {};
    }
    return summarize(path);
}

// openbox on the test's server while the object lives, managing the
// session's windows as a user's desktop does: it frames them and gives new
// ones the focus.
class WindowManager {
public:
    explicit WindowManager(Desktop& desktop) {
        ChildProcess::Options options;
        options.argv = {"openbox", "--sm-disable"};
        options.env = kToolEnvironment;
        process_ = std::make_unique<ChildProcess>(options);
        ready_ = process_->started() && waitUntil([&] { return desktop.managed(); }) && framesNewWindows();
    }
    ~WindowManager() { process_->terminate(2s); }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool ready() const { return ready_; }
    std::string errText() { return process_->errText(); }

private:
    // openbox announces itself before it handles requests, and a map request
    // it read while starting waits for the next event to arrive: a window
    // mapped until one is managed (WM_STATE set) tells that it has started.
    static bool framesNewWindows() {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return false;
        bool framed = false;
        for (int attempt = 0; attempt < 10 && !framed; ++attempt) {
            const Window probe =
                XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
            XMapWindow(display, probe);
            XSync(display, False);
            framed = waitUntil([&] { return hasWindowProperty(display, probe, "WM_STATE"); }, 500ms);
            XDestroyWindow(display, probe);
            XSync(display, False);
        }
        XCloseDisplay(display);
        return framed;
    }

    std::unique_ptr<ChildProcess> process_;
    bool ready_ = false;
};

// A windowed session with the project's editor plug-in, seen from the desktop.
class EditorSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.ready()) << xvfb.error();
        ASSERT_TRUE(desktop.connected());
    }

    void TearDown() override {
        if (!session) return;
        EXPECT_EQ(session->finish(), 0) << session->errText();
        EXPECT_EQ(session->pendingOut(), "");
        EXPECT_TRUE(session->takeEvents().empty());
    }

    // Without a server name the session finds no JACK server and runs without audio.
    void startSession(std::optional<std::string> jackServer = std::nullopt, bool headless = false,
                      bool fd3Closed = false) {
        SessionProcess::Options options;
        options.headless = headless;
        options.fd3Closed = fd3Closed;
        options.jackServer = jackServer;
        session = std::make_unique<SessionProcess>(options);
    }

    json request(json body) {
        body["id"] = session->nextId();
        return session->result(body);
    }
    json load(const std::string& slot, const tp::Config& config = {}) {
        return session->result(loadRequest(session->nextId(), slot, testPlugin(tp::kEditor), configState(config)));
    }
    json openEditor(const std::string& slot = "ed") { return request({{"op", "openEditor"}, {"slot", slot}}); }
    std::vector<Window> editorWindows() { return desktop.windows(tp::kEditor.name); }
    // The one editor window there is, once it is shown.
    Window onlyEditorWindow() {
        EXPECT_TRUE(waitUntil([&] { return editorWindows().size() == 1; }));
        const std::vector<Window> windows = editorWindows();
        return windows.size() == 1 ? windows.front() : 0;
    }
    // The size the editor view was last given, from its report.
    Size viewSize(const std::string& slot = "ed") {
        auto report = controllerReport(*session, slot);
        return {std::atoi(report["editor.width"].c_str()), std::atoi(report["editor.height"].c_str())};
    }
    bool windowReaches(Window window, Size size) {
        return waitUntil([&] { return desktop.size(window) == size; });
    }

    Xvfb xvfb;  // first: DISPLAY names it for the session and the desktop
    Desktop desktop;
    std::unique_ptr<SessionProcess> session;
};

// Sessions without an audio device, which editor windows do not need.
class WindowedEditors : public EditorSession {
protected:
    void SetUp() override {
        EditorSession::SetUp();
        startSession();
    }

    const JackTestLock jackClients;  // the windowed form probes for JACK at once
};

}  // namespace vell::test

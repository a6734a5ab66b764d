// The test plug-in's X11 editor attached by the VST3 instance, on a virtual
// X server, with the session's main loop serving the editor's run loop. The
// loop runs once per process, so every test forks (support/own_process.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/editor_window.h"
#include "platform/loop_driver.h"
#include "vst3/module_scan.h"
#include "support/own_process.h"
#include "support/x_window_size.h"
#include "support/x_window_tree.h"
#include "support/xvfb.h"
#include "test_instance.h"

// Xlib last: its macros collide with names in the SDK headers.
#include <X11/Xlib.h>

namespace vell::test {
namespace {

using Size = std::pair<int, int>;

// Records the sizes the editor asks for; the tests attach on the main thread
// and read what it holds there.
struct RecordingSink final : EditorResizeSink {
    // Only notes the request and resizes nothing, so any size change a test sees was not made by
    // the window's owner.
    void requestSize(int width, int height) override { asked.emplace_back(width, height); }
    std::vector<Size> asked;
};

// The test's own connection to the server, to make parent windows and look
// at what the editor did with them.
class XView {
public:
    // A null name makes Xlib read DISPLAY, so the server has to be up first. A failed connection
    // leaves a null pointer, and the methods below must not be called then; connected() is there
    // to check.
    XView() : display_(XOpenDisplay(nullptr)) {}
    ~XView() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    // A copy would close the same connection a second time.
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    bool connected() const { return display_ != nullptr; }

    // A mapped top-level window, known to the server before it returns.
    Window makeParent(int width, int height) {
        const Window window = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0,
                                                  static_cast<unsigned>(width), static_cast<unsigned>(height),
                                                  0, 0, 0);
        XMapWindow(display_, window);
        // Xlib queues requests; XSync sends them and waits until the server has handled them.
        // Without it another connection could be given the window's id before the window exists.
        XSync(display_, False);
        return window;
    }
    std::vector<Window> children(Window window) { return childWindows(display_, window); }
    Window parentOf(Window window) { return parentWindow(display_, window); }
    Size size(Window window) { return windowSize(display_, window); }
    // The user drags the window's edge.
    void resize(Window window, int width, int height) { resizeAsWindowManager(display_, window, width, height); }
    // X11 windows are numbers, not addresses. The attach call takes a void*, so the id travels as
    // the pointer's value and must never be dereferenced.
    void* handle(Window window) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

private:
    Display* display_;
};

std::map<std::string, std::string> report(LoopDriver& loop, PluginInstance& plugin) {
    // The script runs beside the main loop, so the state is read on the loop's thread and comes
    // back as a copy that can be examined here.
    return loop.onMain([&] { return controllerReport(plugin); });
}

using Script = std::function<void(LoopDriver&, PluginInstance&, XView&)>;

// Runs `script` with the main loop, a virtual display and a configured
// editor plug-in, in a process of its own; then destroys the instance on
// the loop thread and calls `after`.
void withEditor(const tp::Config& config, const Script& script,
                const std::function<void(XView&)>& after = [](XView&) {}) {
    Xvfb server;
    ASSERT_TRUE(server.ready()) << server.error();
    EXPECT_TRUE(runInOwnProcess([&] {
        // Created inside the child, so neither the plug-in nor its library state reaches the next
        // test.
        auto plugin = createInstance(tp::kEditor, config);
        ASSERT_NE(plugin, nullptr);
        runLoopWithDriver([&](LoopDriver& loop) {
            XView x;
            ASSERT_TRUE(x.connected());
            script(loop, *plugin, x);
            // Destroyed while the loop still runs and before `after` looks. The connection stays
            // open until then, because closing it would make the server destroy the parent windows
            // it created.
            loop.onMain([&] { plugin.reset(); });
            after(x);
        });
    }));
}

std::unique_ptr<EditorWindow> openWindow(LoopDriver& loop, PluginInstance& plugin) {
    // Opening happens on the main thread, and the tests drop the window there too, before
    // withEditor destroys the plug-in. The result can be null, so callers assert on it.
    return loop.onMain([&] {
        std::string error;
        auto window = EditorWindow::open(plugin, "Vell Test Editor", [] {}, error);
        EXPECT_EQ(error, "");
        return window;
    });
}

// The window EditorWindow made around the parent the editor's window sits in.
Window topLevelOf(LoopDriver& loop, PluginInstance& plugin, XView& x) {
    // The controller reports its window id as decimal text. From there it is two steps up: first
    // the parent the view was attached to, then the top-level window around it.
    const auto editorWindow = static_cast<Window>(std::stoul(report(loop, plugin).at("editor.window")));
    return x.parentOf(x.parentOf(editorWindow));
}

TEST(Vst3Editor, OpensInAWindowThatFollowsThePluginsSizeRequests) {
    struct Case {
        Size request;
        // For the 0 x 300 request the view reports 0 and 300 as its own size, while the window
        // stays at the 300 x 200 it opened with.
        Size window;  // what the window shows afterwards
    };
    // A request with a side below 1 still reaches the view, never the window.
    for (const Case& c : {Case{{500, 400}, {500, 400}}, Case{{0, 300}, {300, 200}}}) {
        SCOPED_TRACE(testing::Message() << c.request.first << "x" << c.request.second);
        withEditor({{"editorWidth", "300"},
                    {"editorHeight", "200"},
                    {"editorRequest", "timer"},
                    {"editorRequestWidth", std::to_string(c.request.first)},
                    {"editorRequestHeight", std::to_string(c.request.second)}},
                   [&](LoopDriver& loop, PluginInstance& plugin, XView& x) {
                       EXPECT_TRUE(loop.onMain([&] { return plugin.hasEditor(); }));
                       auto window = openWindow(loop, plugin);
                       ASSERT_NE(window, nullptr);
                       // The editor asks from a timer, some time after opening. Waiting on this
                       // thread leaves the main loop free to fire that timer; waiting inside
                       // onMain would block it.
                       EXPECT_TRUE(LoopDriver::waitUntil(
                           [&] { return report(loop, plugin).at("editor.resizeRequests") == "1"; }));
                       std::map<std::string, std::string> seen = report(loop, plugin);
                       EXPECT_EQ(seen.at("editor.attached"), "1");
                       EXPECT_EQ(seen.at("editor.resizeResult"), "0");
                       EXPECT_EQ(seen.at("editor.width"), std::to_string(c.request.first));
                       EXPECT_EQ(seen.at("editor.height"), std::to_string(c.request.second));
                       const Window topLevel = topLevelOf(loop, plugin, x);
                       // Resizing passes through the X server, so the new size may show late. In
                       // the 0 x 300 case the size already matches, and only the wait for the
                       // request above makes sure the check comes after it.
                       EXPECT_TRUE(LoopDriver::waitUntil([&] { return x.size(topLevel) == c.window; }))
                           << x.size(topLevel).first << "x" << x.size(topLevel).second;
                       // Closing the window has to detach the view; the count of 1 below shows
                       // that it happened, and only once.
                       loop.onMain([&] { window.reset(); });
                       EXPECT_EQ(report(loop, plugin).at("editor.removed"), "1");
                   });
    }
}

TEST(Vst3Editor, TheUsersResizeGoesThroughTheViewsConstraint) {
    withEditor({{"editorWidth", "300"}, {"editorHeight", "200"}, {"editorMaxWidth", "400"},
                {"editorMaxHeight", "300"}},
               [](LoopDriver& loop, PluginInstance& plugin, XView& x) {
                   auto window = openWindow(loop, plugin);
                   ASSERT_NE(window, nullptr);
                   const Window topLevel = topLevelOf(loop, plugin, x);
                   // Lets the opening size settle first, so that it cannot overwrite the resize
                   // that follows.
                   ASSERT_TRUE(LoopDriver::waitUntil([&] { return x.size(topLevel) == Size(300, 200); }));
                   // 500 x 500 exceeds the view's maximum of 400 x 300 on both sides. The window
                   // itself has to come back to 400 x 300, and the view must have been told that
                   // same size.
                   x.resize(topLevel, 500, 500);
                   EXPECT_TRUE(LoopDriver::waitUntil([&] { return x.size(topLevel) == Size(400, 300); }))
                       << x.size(topLevel).first << "x" << x.size(topLevel).second;
                   const auto seen = report(loop, plugin);
                   EXPECT_EQ(seen.at("editor.width"), "400");
                   EXPECT_EQ(seen.at("editor.height"), "300");
                   loop.onMain([&] { window.reset(); });
               });
}

TEST(Vst3Editor, ResizesOnlyAResizableAttachedView) {
    struct Case {
        const char* resizable;
        bool accepted;
        // A resizable view cuts 500 x 500 to its 400 x 300 maximum and the result is written back
        // into the arguments; a refused resize leaves them at 500 x 500.
        Size after;
    };
    for (const Case& c : {Case{"1", true, {400, 300}}, Case{"0", false, {500, 500}}}) {
        SCOPED_TRACE(c.resizable);
        withEditor({{"editorResizable", c.resizable}, {"editorMaxWidth", "400"}, {"editorMaxHeight", "300"}},
                   [&](LoopDriver& loop, PluginInstance& plugin, XView& x) {
                       const Window parent = x.makeParent(640, 480);
                       loop.onMain([&] {
                           int width = 500;
                           int height = 500;
                           // There is no view yet, so even the resizable editor has to refuse
                           // here.
                           EXPECT_FALSE(plugin.canResizeEditor());
                           EXPECT_FALSE(plugin.resizeEditor(width, height));
                           std::string error;
                           ASSERT_TRUE(plugin.attachEditor(x.handle(parent), nullptr, width, height, error)) << error;
                           // attachEditor overwrites both arguments with the view's own size; the
                           // 500 x 500 they held is not applied to the view.
                           EXPECT_EQ(Size(width, height), Size(320, 200));
                           EXPECT_EQ(plugin.canResizeEditor(), c.accepted);
                           // Set again because attaching changed them, and resizeEditor takes the
                           // wanted size in the same variables in which it returns the result.
                           width = height = 500;
                           EXPECT_EQ(plugin.resizeEditor(width, height), c.accepted);
                           EXPECT_EQ(Size(width, height), c.after);
                           plugin.detachEditor();
                       });
                   });
    }
}

TEST(Vst3Editor, AttachingAgainReplacesTheViewAndDetachingTwiceIsHarmless) {
    // Kept outside both callbacks because the second one needs the window the first one made. Both
    // run in the same child process, so the value carries over.
    Window parent = 0;
    withEditor(
        {{"editorRequest", "attach"}, {"editorRequestWidth", "0"}, {"editorRequestHeight", "300"}},
        [&](LoopDriver& loop, PluginInstance& plugin, XView& x) {
            parent = x.makeParent(640, 480);
            const auto sink = std::make_shared<RecordingSink>();
            // The sink is filled on the main thread, so this is read through onMain, whose lambda
            // returns a copy of the list.
            const std::vector<Size>& asked = sink->asked;
            // A separate pointer that `attach` captures by reference: clearing it later changes
            // what is handed over, while `sink` keeps the recorded sizes alive.
            std::shared_ptr<EditorResizeSink> handedSink = sink;
            auto attach = [&] {
                std::string error;
                int width = 0;
                int height = 0;
                EXPECT_TRUE(plugin.attachEditor(x.handle(parent), handedSink, width, height, error)) << error;
            };
            loop.onMain([&] {
                attach();
                attach();
            });
            std::map<std::string, std::string> seen = report(loop, plugin);
            // The second attach had to remove the first view before putting in its own, hence two
            // attached and one removed.
            EXPECT_EQ(seen.at("editor.attached"), "2");
            EXPECT_EQ(seen.at("editor.removed"), "1");
            // Each view asked once while being attached. The count covers both, so it outlasts the
            // view that was replaced.
            EXPECT_EQ(seen.at("editor.resizeRequests"), "2");
            // Only the second view's window is left inside the parent.
            EXPECT_EQ(x.children(parent).size(), 1u);
            // Neither 0 x 300 request reached the owner of the window.
            EXPECT_TRUE(loop.onMain([&] { return asked; }).empty());
            loop.onMain([&] {
                plugin.detachEditor();
                plugin.detachEditor();
                EXPECT_FALSE(plugin.canResizeEditor());
            });
            // Two detach calls raise the count from 1 to 2, not 3: the second finds no view to
            // remove.
            EXPECT_EQ(report(loop, plugin).at("editor.removed"), "2");
            EXPECT_TRUE(x.children(parent).empty());
            // Left attached for the instance's destruction.
            loop.onMain([&] {
                // The editor sends its request while attaching, so this also covers a request that
                // has no sink to go to.
                handedSink = nullptr;
                attach();
            });
            // Proves that a view really is in place when the script ends; otherwise the empty
            // parent checked afterwards would show nothing.
            EXPECT_EQ(x.children(parent).size(), 1u);
        },
        // The instance detached the view before it went.
        [&](XView& x) { EXPECT_TRUE(LoopDriver::waitUntil([&] { return x.children(parent).empty(); })); });
}

TEST(Vst3Editor, ForwardsSizeRequestsWithBothSidesToTheOwner) {
    withEditor({{"editorRequest", "attach"}, {"editorRequestWidth", "480"}, {"editorRequestHeight", "360"}},
               [](LoopDriver& loop, PluginInstance& plugin, XView& x) {
                   const Window parent = x.makeParent(640, 480);
                   const Size attachedAt = loop.onMain([&] {
                       const auto sink = std::make_shared<RecordingSink>();
                       std::string error;
                       int width = 0;
                       int height = 0;
                       EXPECT_TRUE(plugin.attachEditor(x.handle(parent), sink, width, height, error)) << error;
                       // The request comes from within attachEditor, so the sink already holds it
                       // when that call returns, with no waiting.
                       EXPECT_EQ(sink->asked, (std::vector<Size>{{480, 360}}));
                       return Size(width, height);
                   });
                   // The view took the size it asked for at once.
                   EXPECT_EQ(attachedAt, Size(480, 360));
               });
}

TEST(Vst3Editor, AnEditorWithoutASizeKeepsTheWindowsFirstSize) {
    withEditor({{"editorZeroSize", "always"}}, [](LoopDriver& loop, PluginInstance& plugin, XView& x) {
        const Window parent = x.makeParent(640, 480);
        loop.onMain([&] {
            std::string error;
            // Start values that match no expected size, so that the 0 x 0 below shows attachEditor
            // wrote to both.
            int width = 7;
            int height = 7;
            ASSERT_TRUE(plugin.attachEditor(x.handle(parent), nullptr, width, height, error)) << error;
            EXPECT_EQ(Size(width, height), Size(0, 0));
            plugin.detachEditor();
        });
        auto window = openWindow(loop, plugin);
        ASSERT_NE(window, nullptr);
        const Window topLevel = topLevelOf(loop, plugin, x);
        // This is the size the window opens with when the plug-in names none. The parent made
        // above has the same measures but is a different window.
        EXPECT_TRUE(LoopDriver::waitUntil([&] { return x.size(topLevel) == Size(640, 480); }));
        loop.onMain([&] { window.reset(); });
    });
}

TEST(Vst3Editor, ExplainsWhyNoEditorCouldBeAttached) {
    Xvfb server;
    ASSERT_TRUE(server.ready()) << server.error();
    EXPECT_TRUE(runInOwnProcess([] {
        // Three instances are needed at once, so this test sets up the server and the child
        // process itself instead of using withEditor.
        auto bare = createInstance(tp::kQuirkNoController);
        auto viewless = createInstance(tp::kRecorder);
        auto editor = createInstance(tp::kEditor);
        ASSERT_TRUE(bare && viewless && editor);
        runLoopWithDriver([&](LoopDriver& loop) {
            loop.onMain([&] {
                struct Case {
                    PluginInstance* plugin;
                    void* parent;
                    bool hasEditor;
                    std::string error;
                };
                // A window id the server never handed out.
                void* missingWindow = reinterpret_cast<void*>(std::uintptr_t{0x3FFFFFF});
                // One row for each stage that can fail: no controller, a controller without a
                // view, and a view that rejects the parent. Only the last has an editor, since
                // hasEditor() does not try to attach.
                const Case cases[] = {
                    {bare.get(), missingWindow, false, "plugin has no edit controller"},
                    {viewless.get(), missingWindow, false, "plugin has no editor view"},
                    {editor.get(), missingWindow, true, "IPlugView::attached failed"},
                };
                for (const Case& c : cases) {
                    SCOPED_TRACE(c.error);
                    EXPECT_EQ(c.plugin->hasEditor(), c.hasEditor);
                    std::string error;
                    int width = -1;
                    int height = -1;
                    EXPECT_FALSE(c.plugin->attachEditor(c.parent, nullptr, width, height, error));
                    EXPECT_EQ(error, c.error);
                    EXPECT_FALSE(c.plugin->canResizeEditor());
                    // Detaching after a failed attach must do nothing; the removed count of 0
                    // below confirms that the view was not told to leave a window it never
                    // entered.
                    c.plugin->detachEditor();
                }
                const auto seen = controllerReport(*editor);
                EXPECT_EQ(seen.at("editor.attachFailures"), "1");
                EXPECT_EQ(seen.at("editor.removed"), "0");
                // Released here on the main thread while the loop runs; left to the end of the
                // outer function, they would go only after the loop had stopped.
                bare.reset();
                viewless.reset();
                editor.reset();
            });
        });
    }));
}

// Asking whether there is an editor creates and drops a view but never
// attaches it, so it is safe in a process without a display, for the test
// editor and for the framework-built effects alike.
TEST(Vst3Editor, HasEditorNeedsNoDisplay) {
    EXPECT_TRUE(runInOwnProcess([] {
        // Changes the child's environment only, so the tests in the parent process keep their
        // display.
        unsetenv("DISPLAY");
        auto editor = createInstance(tp::kEditor);
        ASSERT_NE(editor, nullptr);
        EXPECT_TRUE(editor->hasEditor());
        EXPECT_EQ(controllerReport(*editor).at("editor.attached"), "0");

        std::vector<PluginDescriptor> classes;
        std::string error;
        // Needs this bundle installed on the machine; if it is missing, the test fails and is not
        // skipped.
        ASSERT_TRUE(scanVst3Module("/usr/lib/vst3/ZamComp.vst3", classes, error)) << error;
        auto zam = createPluginInstance(classes.at(0), error);
        ASSERT_NE(zam, nullptr) << error;
        EXPECT_TRUE(zam->hasEditor());
    }));
}

}  // namespace
}  // namespace vell::test

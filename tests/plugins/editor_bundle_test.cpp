// The test editor in a window of the host's making, serviced by the host's
// own plug-in run loop: what editor tests of the host will rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <pluginterfaces/gui/iplugview.h>

#include "platform/loop_driver.h"
#include "platform/plugin_run_loop.h"
#include "plugins/loaded_plugin.h"
#include "plugins/test_plugins.h"
#include "support/own_process.h"
#include "support/xvfb.h"

// Xlib last: its macros collide with names in the SDK headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vell::test {
namespace {

using namespace Steinberg;
namespace tp = testplugins;

// The frame a host gives the view: it grants every size asked for and,
// when asked to, offers the host's run loop. It lives on the test's stack,
// so its reference count means nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // VST3 interfaces have no virtual destructor
class TestFrame : public IPlugFrame {
public:
    explicit TestFrame(bool offersRunLoop) : runLoop(offersRunLoop) {}

    tresult PLUGIN_API queryInterface(const TUID queried, void** obj) override {
        if (FUnknownPrivate::iidEqual(queried, IPlugFrame_iid) ||
            FUnknownPrivate::iidEqual(queried, FUnknown_iid)) {
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        if (runLoop) return pluginRunLoop()->queryInterface(queried, obj);
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* size) override {
        requested = *size;
        return view->onSize(size);
    }

    ViewRect requested{};

private:
    bool runLoop;
};
#pragma GCC diagnostic pop

std::map<std::string, std::string> reportOf(LoadedPlugin& plugin) {
    tp::BlobParts parts;
    if (!tp::splitBlob(plugin.getState(), parts)) return {};
    return tp::parseReport(parts.controller);
}

// The distinct colours in the parent window: a blank or uniform editor has
// one.
std::size_t coloursIn(Display* display, Window window, unsigned width, unsigned height) {
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> colours;
    for (unsigned y = 0; y < height; y += 7)
        for (unsigned x = 0; x < width; x += 7)
            colours.insert(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)));
    XDestroyImage(image);
    return colours.size();
}

TEST(EditorBundle, DrawsAndResizesOnTheHostRunLoop) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready()) << xvfb.error();
    EXPECT_TRUE(runInOwnProcess([] {
        LoadedPlugin plugin(tp::kEditor);
        ASSERT_TRUE(plugin.ok()) << plugin.error();
        ASSERT_TRUE(plugin.setState(tp::configBlob(
            {{"editorRequest", "timer"}, {"editorRequestWidth", "400"}, {"editorRequestHeight", "300"}})));
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        TestFrame frame(true);
        IPlugView* view = nullptr;
        Window parent = 0;
        runLoopWithDriver([&](LoopDriver& driver) {
            tresult attached = driver.onMain([&] {
                parent = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
                XMapWindow(display, parent);
                XSync(display, False);
                view = plugin.controller->createView("editor");
                if (view == nullptr) return tresult{kResultFalse};
                view->setFrame(&frame);
                return tresult{view->attached(reinterpret_cast<void*>(parent), "X11EmbedWindowID")};
            });
            ASSERT_EQ(attached, kResultOk);
            // The size request comes with the first timer call.
            std::map<std::string, std::string> report;
            auto reportSays = [&](const std::function<bool()>& condition) {
                return LoopDriver::waitUntil([&] {
                    report = driver.onMain([&] { return reportOf(plugin); });
                    return condition();
                });
            };
            EXPECT_TRUE(reportSays([&] { return report["editor.resizeRequests"] == "1"; }))
                << "timer calls " << report["editor.timerCalls"];
            // An expose sent while the editor idles reaches it through the
            // descriptor it registered.
            const std::string draws = report["editor.draws"];
            driver.onMain([&] {
                XClearArea(display, std::stoul(report["editor.window"]), 0, 0, 0, 0, True);
                XFlush(display);
            });
            EXPECT_TRUE(reportSays([&] {
                return report["editor.fdCalls"] != "0" && report["editor.draws"] != draws;
            })) << "descriptor calls "
                << report["editor.fdCalls"];
            // The server draws the editor's requests in its own time.
            EXPECT_TRUE(LoopDriver::waitUntil(
                [&] { return driver.onMain([&] { return coloursIn(display, parent, 400, 300); }) >= 4; }));
            driver.onMain([&] {
                EXPECT_EQ(frame.requested.getWidth(), 400);
                EXPECT_EQ(frame.requested.getHeight(), 300);
                ViewRect size{};
                EXPECT_EQ(view->getSize(&size), kResultTrue);
                EXPECT_EQ(size.getWidth(), 400);
                EXPECT_EQ(view->removed(), kResultOk);
                view->setFrame(nullptr);
                view->release();
            });
        });
        auto report = reportOf(plugin);
        EXPECT_EQ(report["editor.attached"], "1");
        EXPECT_EQ(report["editor.removed"], "1");
        EXPECT_EQ(report["editor.width"], "400");
        XCloseDisplay(display);
    }));
}

// Without a run loop from its frame, or without a display, the editor
// refuses to attach instead of crashing the host.
TEST(EditorBundle, RefusesToAttachWithoutRunLoopOrDisplay) {
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ready()) << xvfb.error();
    EXPECT_TRUE(runInOwnProcess([] {
        LoadedPlugin plugin(tp::kEditor);
        ASSERT_TRUE(plugin.ok()) << plugin.error();
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        Window parent = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
        XSync(display, False);
        struct Case {
            bool runLoop;
            bool hasDisplay;
            tresult result;
        };
        for (Case c : {Case{false, true, kInvalidArgument}, Case{true, false, kResultFalse}}) {
            std::string saved = std::getenv("DISPLAY");
            if (!c.hasDisplay) unsetenv("DISPLAY");
            TestFrame frame(c.runLoop);
            IPlugView* view = plugin.controller->createView("editor");
            ASSERT_NE(view, nullptr);
            view->setFrame(&frame);
            EXPECT_EQ(view->attached(reinterpret_cast<void*>(parent), "X11EmbedWindowID"), c.result);
            view->setFrame(nullptr);
            view->release();
            setenv("DISPLAY", saved.c_str(), 1);
        }
        EXPECT_EQ(reportOf(plugin)["editor.attachFailures"], "2");
        XCloseDisplay(display);
    }));
}

}  // namespace
}  // namespace vell::test

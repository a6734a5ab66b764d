// A real third-party plug-in's editor in a windowed session. A test binary of
// its own, because the plug-in's GL stack needs the preloads of a sanitizer
// build that the JACK servers of the other editor tests must not inherit.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "session/editor_session.h"

namespace vell::test {
namespace {

// A real third-party editor, drawn with OpenGL by the plug-in's own
// connection into the window the session gives it: a screenshot of the window
// shows a picture, not an empty background, on a bare server and with a window
// manager. The bare server's picture is kept in the build folder
// (scripts/editor-screenshot.sh copies it into the documentation).
TEST_F(WindowedEditors, RealPluginEditorDrawsIntoItsWindow) {
    const json plugin = zamPlugin("ZamComp");
    ASSERT_TRUE(plugin.is_object());
    ASSERT_EQ(session->result(loadRequest(session->nextId(), "zam", plugin))["hasEditor"], true);
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "with a window manager" : "on a bare server");
        std::optional<WindowManager> windowManager;
        if (managed) {
            windowManager.emplace(desktop);
            ASSERT_TRUE(windowManager->ready()) << windowManager->errText();
        }
        const auto start = Clock::now();
        EXPECT_EQ(openEditor("zam"), json::object());
        const auto openMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (!managed) RecordProperty("openEditorMs", static_cast<int>(openMs));
        EXPECT_EQ(session->takeEvents(), (std::vector<json>{{{"event", "editorOpened"}, {"slot", "zam"}}}));
        ASSERT_TRUE(waitUntil([&] { return desktop.windows(plugin["name"]).size() == 1; }));
        const Window window = desktop.windows(plugin["name"]).front();

        const std::string path = std::string(VELL_TEST_OUTPUT_DIR) + (managed ? "/editor-managed.png" : "/editor.png");
        ImageSummary shot;
        // The editor draws on its first timer calls after attaching: until then
        // the window shows its plain background.
        EXPECT_TRUE(waitUntil(
            [&] {
                shot = screenshot(window, path);
                return shot.colours > 100;
            },
            10s))
            << shot.colours << " colours";
        EXPECT_EQ(shot.size, desktop.size(window));
        // Its toolkit maps its own window and announces no XEmbed client, so the
        // window's XEmbed site leaves it as it is.
        const std::vector<Window> content = desktop.children(window);
        ASSERT_EQ(content.size(), 1u);
        const std::vector<Window> editor = desktop.children(content.front());
        ASSERT_FALSE(editor.empty());
        for (const Window child : editor) EXPECT_FALSE(desktop.hasProperty(child, "_XEMBED_INFO"));
        if (!managed) RecordProperty("colours", static_cast<int>(shot.colours));
        EXPECT_EQ(request({{"op", "closeEditor"}, {"slot", "zam"}}), json::object());
        EXPECT_TRUE(waitUntil([&] { return desktop.windows(plugin["name"]).empty(); }));
    }
}

}  // namespace
}  // namespace vell::test

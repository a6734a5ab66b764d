// A real third-party plug-in's editor in a windowed session. A test binary of
// its own, because the plug-in's GL stack needs the preloads of a sanitizer
// build that the JACK servers of the other editor tests must not inherit.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "session/editor_session.h"

namespace vell::test {
namespace {

// The distinct colours of an image file, and its size; 0 colours when the
// file cannot be read.
struct ImageSummary {
    long colours = 0;
    Size size{0, 0};
};

// The image tools are no programs under test: they run without the test
// environment's preloads, which a sanitizer build would have report their leaks.
const std::vector<std::string> kToolEnvironment = {"LD_PRELOAD="};

ImageSummary summarize(const std::string& path) {
    const ProcessResult info =
        runProcess({"/usr/bin/convert", path, "-format", "%k %w %h", "info:"}, {}, 20s, kToolEnvironment);
    ImageSummary summary;
    if (info.exitStatus != 0 ||
        std::sscanf(info.out.c_str(), "%ld %d %d", &summary.colours, &summary.size.first, &summary.size.second) != 3) {
        return {};
    }
    return summary;
}

// A real third-party editor, drawn with OpenGL by the plug-in's own
// connection into the window the session gives it: a screenshot of the window
// shows a picture, not an empty background. The picture is kept in the build
// folder (scripts/editor-screenshot.sh copies it into the documentation).
TEST_F(WindowedEditors, RealPluginEditorDrawsIntoItsWindow) {
    const json plugin = zamPlugin("ZamComp");
    ASSERT_TRUE(plugin.is_object());
    ASSERT_EQ(session->result(loadRequest(session->nextId(), "zam", plugin))["hasEditor"], true);
    const auto start = Clock::now();
    EXPECT_EQ(openEditor("zam"), json::object());
    RecordProperty("openEditorMs",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    EXPECT_EQ(session->takeEvents(), (std::vector<json>{{{"event", "editorOpened"}, {"slot", "zam"}}}));
    ASSERT_TRUE(waitUntil([&] { return desktop.windows(plugin["name"]).size() == 1; }));
    const Window window = desktop.windows(plugin["name"]).front();

    const std::string path = std::string(VELL_TEST_OUTPUT_DIR) + "/editor.png";
    const std::string id = std::to_string(window);
    ImageSummary shot;
    // The editor draws on its first timer calls after attaching: until then
    // the window shows its plain background.
    EXPECT_TRUE(waitUntil(
        [&] {
            ::unlink(path.c_str());
            if (runProcess({"/usr/bin/import", "-window", id, "png:" + path}, {}, 20s, kToolEnvironment).exitStatus != 0) {
                return false;
            }
            shot = summarize(path);
            return shot.colours > 100;
        },
        10s))
        << shot.colours << " colours";
    EXPECT_EQ(shot.size, desktop.size(window));
    RecordProperty("colours", static_cast<int>(shot.colours));
    EXPECT_EQ(request({{"op", "closeEditor"}, {"slot", "zam"}}), json::object());
    EXPECT_TRUE(waitUntil([&] { return desktop.windows(plugin["name"]).empty(); }));
}

}  // namespace
}  // namespace vell::test

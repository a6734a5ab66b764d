// Editors whose toolkit is an XEmbed client, in windowed sessions on a
// private X server with and without a window manager: the project's editor
// plug-in creates its window unmapped with _XEMBED_INFO flags 0 and draws
// nothing until the session's window has mapped it and told it it is
// embedded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "session/editor_session.h"

namespace vell::test {
namespace {

constexpr unsigned long kKeySymV = 0x76;

// Moves the pointer off the window, so that the server delivers keys to the
// focused top-level rather than to the editor's window under the pointer,
// and types as the user does.
bool typeV() {
    return runProcess({"/usr/bin/xdotool", "mousemove", "0", "0"}, {}, 10s, kToolEnvironment).exitStatus == 0 &&
           runProcess({"/usr/bin/xdotool", "key", "v"}, {}, 10s, kToolEnvironment).exitStatus == 0;
}

long counter(std::map<std::string, std::string>& report, const std::string& key) {
    return std::atol(report[key].c_str());
}

// Both kinds of client: one that never sets XEMBED_MAPPED, as editors built
// for the VST3 SDK's example host are, and one that sets it once embedded,
// which must not be mapped a second time. Each is opened, drawn, focused,
// typed into, closed and opened again.
TEST_F(WindowedEditors, XEmbedClientEditorsAreMappedDrawnAndTakeKeys) {
    for (const bool managed : {false, true}) {
        std::optional<WindowManager> windowManager;
        if (managed) {
            windowManager.emplace(desktop);
            ASSERT_TRUE(windowManager->ready()) << windowManager->errText();
        }
        for (const std::string mode : {"waits", "setsMapped"}) {
            SCOPED_TRACE(mode + (managed ? " with a window manager" : " on a bare server"));
            const std::string slot = mode + (managed ? "-wm" : "");
            ASSERT_EQ(load(slot, {{"editorXEmbed", mode}, {"editorWidth", "350"}, {"editorHeight", "120"}})["hasEditor"],
                      true);
            for (long opening = 1; opening <= 2; ++opening) {
                SCOPED_TRACE(opening == 1 ? "first opening" : "reopened");
                auto before = controllerReport(*session, slot);
                EXPECT_EQ(openEditor(slot), json::object());
                session->takeEvents();
                // A new view's window may reuse the closed one's id: its
                // connection is new too.
                Window editor = 0;
                ASSERT_TRUE(waitUntil([&] {
                    auto report = controllerReport(*session, slot);
                    editor = std::stoul(report["editor.window"]);
                    return counter(report, "editor.attached") == opening && desktop.viewable(editor);
                })) << "the editor's window was never mapped";
                const Window content = desktop.parentOf(editor);
                const Window topLevel = desktop.parentOf(content);

                const std::string path = std::string(VELL_TEST_OUTPUT_DIR) + "/xembed-editor-" + slot + ".png";
                ImageSummary shot;
                EXPECT_TRUE(waitUntil([&] {
                    shot = screenshot(editor, path);
                    return shot.colours > 100;
                })) << shot.colours << " colours";
                EXPECT_EQ(shot.size, Size(350, 120));

                auto report = controllerReport(*session, slot);
                EXPECT_EQ(counter(report, "editor.xembed.notifies"), opening);
                EXPECT_EQ(report["editor.xembed.version"], "0") << "the smaller of the client's 1 and the host's 0";
                EXPECT_EQ(report["editor.xembed.embedder"], std::to_string(content));
                EXPECT_EQ(counter(report, "editor.xembed.maps"), opening) << "mapped once per opening";

                // A window manager focuses the new window; on a bare server the
                // test does what its click would.
                if (!managed) desktop.focus(topLevel);
                EXPECT_TRUE(waitUntil([&] { return desktop.focused() == topLevel; })) << desktop.focused();
                EXPECT_TRUE(waitUntil([&] {
                    report = controllerReport(*session, slot);
                    return counter(report, "editor.xembed.focusIns") > counter(before, "editor.xembed.focusIns") &&
                           counter(report, "editor.xembed.activations") >
                               counter(before, "editor.xembed.activations");
                })) << "focusIns " << report["editor.xembed.focusIns"];
                ASSERT_TRUE(typeV());
                EXPECT_TRUE(waitUntil([&] {
                    report = controllerReport(*session, slot);
                    return counter(report, "editor.keyPresses") > counter(before, "editor.keyPresses");
                }));
                EXPECT_EQ(report["editor.lastKeySym"], std::to_string(kKeySymV));

                EXPECT_EQ(request({{"op", "closeEditor"}, {"slot", slot}}), json::object());
                EXPECT_TRUE(waitUntil([&] { return !desktop.viewable(editor); }));
            }
        }
    }
}

}  // namespace
}  // namespace vell::test

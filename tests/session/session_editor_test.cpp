// Editor windows of windowed sessions on a private X server: opening and
// closing them by request and by the user, the deferred clean-up, sizes
// negotiated from both sides, shutdown, the plug-ins' run loop without any
// window, and sessions that have no display at all.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/editor_session.h"

namespace vell::test {
namespace {

// Sessions that play to a JACK server: an open editor keeps the engine awake.
class SessionEditors : public EditorSession {
protected:
    void SetUp() override {
        EditorSession::SetUp();
        ASSERT_TRUE(server.start()) << server.output();
        startSession(server.name());
        ASSERT_TRUE(session->waitEvent("audio", 10s)) << session->errText();
        ASSERT_EQ(request({{"op", "load"}, {"slot", "ed"}, {"plugin", testPlugin(tp::kEditor)}})["hasEditor"], true);
    }

    JackServer server;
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

TEST_F(WindowedEditors, WindowTheUserClosesIsReportedOnceAndCleanedUp) {
    ASSERT_EQ(load("ed")["hasEditor"], true);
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

TEST_F(WindowedEditors, PluginWithoutAnEditorViewIsRefused) {
    request({{"op", "load"}, {"slot", "inst"}, {"plugin", testPlugin(tp::kInstrument)}});
    const json answer = session->call({{"id", 1}, {"op", "openEditor"}, {"slot", "inst"}});
    EXPECT_EQ(answer["code"], "invalid");
    EXPECT_EQ(answer["message"], "plugin has no editor view");
    // No window was kept: the next attempt is refused the same way.
    EXPECT_EQ(session->call({{"id", 2}, {"op", "openEditor"}, {"slot", "inst"}})["code"], "invalid");
}

TEST_F(WindowedEditors, LoadingOverTheSlotClosesItsWindowWithoutAWord) {
    ASSERT_EQ(load("ed")["hasEditor"], true);
    EXPECT_EQ(openEditor(), json::object());
    session->takeEvents();
    ASSERT_NE(onlyEditorWindow(), 0u);
    EXPECT_EQ(load("ed")["hasEditor"], true);
    EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
    // The replaced slot starts without a window.
    EXPECT_EQ(openEditor(), json::object());
    EXPECT_EQ(session->takeEvents(), (std::vector<json>{{{"event", "editorOpened"}, {"slot", "ed"}}}));
}

// The plug-in asks for a size through its frame, from attached() or from its
// first timer call; the window takes it and the view is given it.
TEST_F(WindowedEditors, WindowFollowsThePluginsSizeRequests) {
    for (const char* when : {"attach", "timer"}) {
        SCOPED_TRACE(when);
        const std::string slot = std::string("ed-") + when;
        ASSERT_EQ(load(slot, {{"editorRequest", when}, {"editorRequestWidth", "480"}, {"editorRequestHeight", "360"}})
                      ["hasEditor"],
                  true);
        EXPECT_EQ(openEditor(slot), json::object());
        session->takeEvents();
        const Window window = onlyEditorWindow();
        EXPECT_TRUE(windowReaches(window, {480, 360})) << desktop.size(window).first;
        auto report = controllerReport(*session, slot);
        EXPECT_EQ(report["editor.resizeRequests"], "1");
        EXPECT_EQ(report["editor.resizeResult"], "0") << "kResultOk";
        EXPECT_EQ(viewSize(slot), Size(480, 360));
        EXPECT_EQ(request({{"op", "closeEditor"}, {"slot", slot}}), json::object());
        EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
    }
}

// The user drags the window's edge (the test resizes the top-level window as
// a window manager does): the editor adopts, adjusts or refuses the size, and
// the window ends at the size the editor took.
TEST_F(WindowedEditors, UserResizesAreNegotiatedWithTheEditor) {
    struct Case {
        const char* name;
        tp::Config config;
        Size dragged;
        Size result;
        Size viewGiven;  // 0 x 0: the view was never offered a size
    };
    const Size initial{320, 200};
    const Case cases[] = {
        {"adopted", {}, {600, 450}, {600, 450}, {600, 450}},
        {"adjusted by checkSizeConstraint", {{"editorMaxWidth", "400"}, {"editorMaxHeight", "300"}}, {600, 450},
         {400, 300}, {400, 300}},
        {"refused by a fixed-size editor", {{"editorResizable", "0"}}, {600, 450}, initial, {0, 0}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string slot = "ed" + std::to_string(index++);
        ASSERT_EQ(load(slot, c.config)["hasEditor"], true);
        EXPECT_EQ(openEditor(slot), json::object());
        session->takeEvents();
        const Window window = onlyEditorWindow();
        ASSERT_TRUE(windowReaches(window, initial));

        desktop.resize(window, c.dragged.first, c.dragged.second);
        // The server showed the dragged size first, so reaching a different
        // result means the session answered the drag.
        EXPECT_TRUE(windowReaches(window, c.result)) << desktop.size(window).first << "x"
                                                     << desktop.size(window).second;
        EXPECT_EQ(viewSize(slot), c.viewGiven);
        EXPECT_EQ(request({{"op", "closeEditor"}, {"slot", slot}}), json::object());
        EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
    }
}

// Editors that report 0 x 0 before they are attached, after it, or always
// still get a window: one of the size they report once attached, or the
// initial 640 x 480 while they report nothing.
TEST_F(WindowedEditors, ZeroSizedEditorsKeepAUsableWindow) {
    struct Case {
        const char* zeroSize;
        Size shown;
    };
    for (const Case& c : {Case{"before", {320, 200}}, Case{"after", {640, 480}}, Case{"always", {640, 480}}}) {
        SCOPED_TRACE(c.zeroSize);
        const std::string slot = std::string("ed-") + c.zeroSize;
        ASSERT_EQ(load(slot, {{"editorZeroSize", c.zeroSize}})["hasEditor"], true);
        EXPECT_EQ(openEditor(slot), json::object());
        session->takeEvents();
        const Window window = onlyEditorWindow();
        EXPECT_TRUE(windowReaches(window, c.shown)) << desktop.size(window).first << "x"
                                                    << desktop.size(window).second;
        // Still a working window: the user can close it.
        desktop.close(window);
        EXPECT_EQ(session->waitEvent("editorClosed"), (json{{"event", "editorClosed"}, {"slot", slot}}));
        // Hidden at once, detached by the clean-up that follows.
        EXPECT_TRUE(waitUntil([&] { return editorWindows().empty(); }));
        EXPECT_TRUE(waitUntil([&] { return controllerReport(*session, slot)["editor.removed"] == "1"; }));
    }
}

// An "openEditor" handled after the user closed the window but before the
// deferred clean-up ran finds the window still there. The order is forced:
// while the test holds the X server, the main thread is stuck in the round
// trip of another slot's "openEditor", and the close request and the next
// "openEditor" are both queued before it can go on.
TEST_F(WindowedEditors, ReopenBeforeTheCleanUpFindsTheClosedWindow) {
    ASSERT_EQ(load("ed")["hasEditor"], true);
    ASSERT_EQ(load("other")["hasEditor"], true);
    EXPECT_EQ(openEditor("ed"), json::object());
    session->takeEvents();
    const Window closing = onlyEditorWindow();
    ASSERT_NE(closing, 0u);
    // A main-thread request after the window's first events, the plug-in's
    // window appearing in it among them, which the window looks at with
    // round trips of its own: the server is held only after those.
    EXPECT_EQ(openEditor("ed"), (json{{"alreadyOpen", true}}));

    desktop.grabServer();
    const std::int64_t blockedId = session->nextId();
    ASSERT_TRUE(session->send({{"id", blockedId}, {"op", "openEditor"}, {"slot", "other"}}));
    // The main thread is held: a request behind the blocked one stays unanswered.
    const std::int64_t helloId = session->nextId();
    ASSERT_TRUE(session->send({{"id", helloId}, {"op", "hello"}}));
    EXPECT_FALSE(session->nextLine(300ms).has_value()) << "the main thread went on while the server was held";
    desktop.close(closing);
    const std::int64_t reopenId = session->nextId();
    ASSERT_TRUE(session->send({{"id", reopenId}, {"op", "openEditor"}, {"slot", "ed"}}));
    // The request thread posts in input order and logs an invalid line after
    // posting everything before it.
    ASSERT_TRUE(session->sendLine("[7]"));
    ASSERT_TRUE(waitUntil([&] {
        return session->errText().find("ignoring invalid request line: [7]") != std::string::npos;
    }));
    desktop.ungrabServer();

    std::vector<json> lines;
    while (lines.empty() || lines.back().value("id", json()) != reopenId) {
        std::optional<json> line = session->nextLine(10s);
        ASSERT_TRUE(line.has_value()) << session->errText();
        lines.push_back(std::move(*line));
    }
    SCOPED_TRACE(json(lines).dump());
    // "hello" may be answered before or after the close is handled, depending
    // on whether it was posted in time to run with the blocked request.
    const auto hello = std::find_if(lines.begin(), lines.end(), [&](const json& line) {
        return line.value("id", json()) == helloId;
    });
    ASSERT_NE(hello, lines.end());
    lines.erase(hello);
    const std::vector<json> expected = {
        {{"event", "editorOpened"}, {"slot", "other"}},
        {{"id", blockedId}, {"ok", true}, {"result", json::object()}},
        // The user's close came before the reopen, whose answer is the window
        // still waiting for its clean-up.
        {{"event", "editorClosed"}, {"slot", "ed"}},
        {{"id", reopenId}, {"ok", true}, {"result", {{"alreadyOpen", true}}}},
    };
    EXPECT_EQ(lines, expected);

    // The clean-up then removes the closed window, and the slot opens a new one.
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<Window> windows = editorWindows();
        return windows.size() == 1 && windows.front() != closing;
    }));
    EXPECT_EQ(openEditor("ed"), json::object());
    EXPECT_EQ(session->takeEvents(), (std::vector<json>{{{"event", "editorOpened"}, {"slot", "ed"}}}));
    EXPECT_TRUE(waitUntil([&] { return editorWindows().size() == 2; }));
}

// "shutdown" and the end of input both close every open window, detaching
// each editor before the process exits, and say nothing of it.
TEST_F(WindowedEditors, EndingTheSessionDetachesEveryOpenEditor) {
    for (const bool byRequest : {true, false}) {
        SCOPED_TRACE(byRequest ? "shutdown" : "end of input");
        if (!session) startSession();
        desktop.forgetRemovedEditors();
        std::vector<unsigned long> views;
        for (const char* slot : {"a", "b"}) {
            ASSERT_EQ(load(slot)["hasEditor"], true);
            EXPECT_EQ(openEditor(slot), json::object());
            views.push_back(std::stoul(controllerReport(*session, slot)["editor.window"]));
        }
        EXPECT_TRUE(waitUntil([&] { return editorWindows().size() == 2; }));
        session->takeEvents();

        if (byRequest) {
            EXPECT_EQ(request({{"op", "shutdown"}}), json::object());
        }
        EXPECT_EQ(session->finish(), 0) << session->errText();
        EXPECT_EQ(session->pendingOut(), "") << "no editorClosed";
        EXPECT_TRUE(session->takeEvents().empty());
        session.reset();
        std::vector<unsigned long> removed = desktop.removedEditors();
        std::sort(removed.begin(), removed.end());
        std::sort(views.begin(), views.end());
        EXPECT_EQ(removed, views);
        EXPECT_TRUE(editorWindows().empty());
    }
}

// The plug-in's controller registers a timer with the run loop it finds in
// the factory's host context, with no editor open: the windowed session's
// main loop calls it at its interval; the headless session has no loop, so the
// same registration never fires.
TEST_F(EditorSession, PluginTimersRunWithoutAnEditorWhereTheLoopRuns) {
    const JackTestLock jackClients;
    constexpr int kIntervalMs = 20;
    for (const bool headless : {false, true}) {
        SCOPED_TRACE(headless ? "headless" : "windowed");
        startSession(std::nullopt, headless);
        // From before the load, which registers the timer.
        const auto start = Clock::now();
        ASSERT_EQ(load("ed", {{"controllerTimerMs", std::to_string(kIntervalMs)}})["hasEditor"], true);
        std::this_thread::sleep_for(1s);
        auto report = controllerReport(*session, "ed");
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(report["controller.runLoop"], "1");
        const long calls = std::atol(report["controller.timerCalls"].c_str());
        if (headless) {
            EXPECT_EQ(calls, 0);
        } else {
            // Never faster than the interval; most of the intervals fired.
            EXPECT_LE(calls, elapsedMs / kIntervalMs);
            EXPECT_GE(calls, elapsedMs / kIntervalMs / 2);
            RecordProperty("timerCalls", static_cast<int>(calls));
            RecordProperty("elapsedMs", static_cast<int>(elapsedMs));
        }
        EXPECT_TRUE(editorWindows().empty());
        EXPECT_EQ(session->finish(), 0) << session->errText();
        session.reset();
    }
}

// A parent that leaves descriptor 3 closed must not lose the session its X
// connection: the next descriptor opened would otherwise get the number and
// the PCM reader would swallow the server's replies, in a race with it.
TEST_F(EditorSession, SessionWithoutThePcmDescriptorKeepsItsDisplay) {
    const JackTestLock jackClients;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        startSession(std::nullopt, false, true);
        ASSERT_EQ(load("ed")["hasEditor"], true);
        EXPECT_EQ(openEditor(), json::object());
        EXPECT_EQ(session->takeEvents(), (std::vector<json>{{{"event", "editorOpened"}, {"slot", "ed"}}}));
        char target[64] = {};
        const std::string link = "/proc/" + std::to_string(session->child().pid()) + "/fd/3";
        EXPECT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null");
        EXPECT_EQ(session->finish(), 0) << session->errText();
        // Nothing here reads the pipe, so its absence is not worth a line.
        EXPECT_EQ(session->errText().find("PCM input unavailable"), std::string::npos) << session->errText();
        session.reset();
    }
}

// Without a usable display the windowed session still starts and answers
// everything; only editors are refused, with the reason.
TEST(SessionWithoutDisplay, AnswersEveryRequestAndRefusesEditors) {
    const JackTestLock jackClients;
    const char* previous = std::getenv("DISPLAY");
    const std::optional<std::string> saved = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    for (const char* display : {static_cast<const char*>(nullptr), ":987"}) {
        SCOPED_TRACE(display != nullptr ? display : "DISPLAY unset");
        if (display != nullptr) {
            ::setenv("DISPLAY", display, 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        SessionProcess::Options options;
        options.headless = false;
        SessionProcess session(options);
        EXPECT_EQ(session.result({{"id", 1}, {"op", "hello"}})["version"], "1.0.0");
        EXPECT_EQ(session.result(loadRequest(2, "ed", testPlugin(tp::kEditor)))["hasEditor"], true);
        const json refused = session.call({{"id", 3}, {"op", "openEditor"}, {"slot", "ed"}});
        EXPECT_EQ(refused, (json{{"code", "invalid"},
                                 {"id", 3},
                                 {"message", "editor windows need an X display"},
                                 {"ok", false}}));
        EXPECT_EQ(session.result({{"id", 4}, {"op", "closeEditor"}, {"slot", "ed"}}), json::object());
        EXPECT_TRUE(session.result({{"id", 5}, {"op", "getState"}, {"slot", "ed"}}).contains("stateBase64"));
        EXPECT_EQ(session.result({{"id", 6}, {"op", "engine"}, {"action", "poll"}})["dsp"]["sleeping"].is_boolean(),
                  true);
        EXPECT_EQ(session.result({{"id", 7}, {"op", "unload"}, {"slot", "ed"}}), json::object());
        EXPECT_EQ(session.finish(), 0);
        EXPECT_TRUE(session.takeEvents().empty());
        EXPECT_NE(session.errText().find("no usable X display"), std::string::npos) << session.errText();
    }
    if (saved) {
        ::setenv("DISPLAY", saved->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace
}  // namespace vell::test

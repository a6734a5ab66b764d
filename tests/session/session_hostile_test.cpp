// Sessions whose plug-ins print, throw or never return, and request lines
// built to bring the process down. Every request must be answered, standard
// output must carry protocol lines only, and the process must end on time.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "session/session_harness.h"

namespace vell::test {
namespace {

namespace tp = testplugins;

using Clock = std::chrono::steady_clock;

const char* formName(bool headless) { return headless ? "headless" : "windowed"; }

// Short, so that a hung call costs the suite a fraction of a second.
constexpr int kTimeoutMs = 300;

SessionProcess::Options options(bool headless) {
    SessionProcess::Options result;
    result.headless = headless;
    result.env = {"VELL_PLUGIN_TIMEOUT_MS=" + std::to_string(kTimeoutMs)};
    return result;
}

json request(SessionProcess& session, json body) {
    body["id"] = session.nextId();
    return session.call(body);
}

void expectHelloAnswered(SessionProcess& session) {
    const json answer = request(session, {{"op", "hello"}});
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
}

// Every call of the printing plug-in prints a line. The harness fails the
// test on any standard-output line that is not JSON; the prints must be in
// the log instead.
TEST(SessionHostile, WhatAPlugInPrintsNeverReachesTheProtocol) {
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(formName(headless));
        SessionProcess session(options(headless));
        ASSERT_TRUE(session.started());
        session.result(loadRequest(session.nextId(), "printer", testPlugin(tp::kHostilePrinter)));
        const json saved = session.result({{"id", session.nextId()}, {"op", "getState"}, {"slot", "printer"}});
        session.result({{"id", session.nextId()},
                        {"op", "setState"},
                        {"slot", "printer"},
                        {"stateBase64", saved["stateBase64"]}});
        expectHelloAnswered(session);
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(session.pendingOut(), "");
        for (const char* call : {"create", "initialize", "setState", "getState", "setActive"}) {
            EXPECT_NE(session.errText().find(std::string("Vell Hostile Printer ") + call + "\n"), std::string::npos)
                << call << "\n"
                << session.errText();
        }
    }
}

// A call that throws fails its request the way a refusal of that call does;
// a slot the failing load would have replaced keeps its plug-in.
TEST(SessionHostile, ACallThatThrowsIsAnsweredAsAFailure) {
    struct Case {
        const char* name;
        const tp::ClassInfo* plugin;
        tp::Config config;
        const char* op;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"create", &tp::kHostileCreateThrow, {}, "load", "load-failed", "plug-in threw: thrown in create"},
        {"setState", &tp::kHostile, {{"throwIn", "setState"}}, "load", "load-failed",
         "setState failed: plug-in threw: thrown in setState"},
        {"activate", &tp::kHostile, {{"throwIn", "activate"}}, "load", "load-failed",
         "plug-in threw: thrown in setActive"},
        {"getState", &tp::kHostile, {{"throwIn", "getState"}}, "getState", "invalid",
         "plug-in threw: thrown in getState"},
    };
    for (const bool headless : {true, false}) {
        SessionProcess session(options(headless));
        ASSERT_TRUE(session.started());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(formName(headless)) + ", " + c.name);
            // The slot holds a well-behaved plug-in first.
            session.result(loadRequest(session.nextId(), "slot", testPlugin(tp::kHostile)));
            const std::optional<std::string> state =
                c.config.empty() ? std::nullopt : std::optional(configState(c.config));
            json answer;
            if (std::string(c.op) == "load") {
                answer = session.call(loadRequest(session.nextId(), "slot", testPlugin(*c.plugin), state));
            } else {
                session.result(loadRequest(session.nextId(), "slot", testPlugin(*c.plugin), state));
                answer = request(session, {{"op", "getState"}, {"slot", "slot"}});
            }
            EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
            EXPECT_EQ(answer.value("code", ""), c.code);
            EXPECT_EQ(answer.value("message", ""), c.message);
            const json description = request(session, {{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "slot"}}}});
            EXPECT_EQ(description.value("ok", false), true) << description.dump();
            expectHelloAnswered(session);
        }
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(session.errText().find("posted work threw"), std::string::npos) << session.errText();
    }
}

// A plug-in that never returns: its request is answered "hung" after the
// timeout with a "pluginHung" event naming slot and call; hello and the other
// slots go on working; the hung slot refuses further requests; the session
// still ends promptly at the end of input.
TEST(SessionHostile, AHungPlugInIsContained) {
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(formName(headless));
        SessionProcess session(options(headless));
        ASSERT_TRUE(session.started());
        session.result(loadRequest(session.nextId(), "healthy", testPlugin(tp::kHostile)));

        struct Hang {
            const char* slot;
            const char* call;
        };
        session.result(
            loadRequest(session.nextId(), "frozen", testPlugin(tp::kHostile), configState({{"hangIn", "getState"}})));
        const auto before = Clock::now();
        const json stuckLoad = session.call(loadRequest(session.nextId(), "stuck", testPlugin(tp::kHostileCreateHang)));
        const json frozenState = request(session, {{"op", "getState"}, {"slot", "frozen"}});
        // Two timeouts, with room for a loaded machine.
        EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(2 * kTimeoutMs) + 3s);
        for (const auto& [answer, hang] : {std::pair{stuckLoad, Hang{"stuck", "create"}},
                                           std::pair{frozenState, Hang{"frozen", "getState"}}}) {
            SCOPED_TRACE(hang.slot);
            EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
            EXPECT_EQ(answer.value("code", ""), "hung");
        }
        std::vector<json> events = session.takeEvents();
        std::erase_if(events, [](const json& e) { return e["event"] != "pluginHung"; });
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]["slot"], "stuck");
        EXPECT_EQ(events[0]["call"], "create");
        EXPECT_EQ(events[1]["slot"], "frozen");
        EXPECT_EQ(events[1]["call"], "getState");
        EXPECT_EQ(events[1]["timeoutMs"], kTimeoutMs);
        EXPECT_NE(events[1].value("message", "").find("cannot be unloaded safely"), std::string::npos);

        expectHelloAnswered(session);
        EXPECT_EQ(session.result({{"id", session.nextId()}, {"op", "getState"}, {"slot", "healthy"}}).contains("stateBase64"),
                  true);
        for (const char* op : {"getState", "unload"}) {
            const json answer = request(session, {{"op", op}, {"slot", "frozen"}});
            EXPECT_EQ(answer.value("code", ""), "hung") << op << ": " << answer.dump();
        }
        const auto finishing = Clock::now();
        EXPECT_EQ(session.finish(5s), 0);
        EXPECT_LT(Clock::now() - finishing, 5s);
        EXPECT_NE(session.errText().find("exiting without unloading it"), std::string::npos) << session.errText();
    }
}

// Lines that crashed the process: nesting past any stack, and a NUL byte
// that cut the request short. Both are invalid lines; the session answers on.
TEST(SessionHostile, DeepNestingAndNulBytesAreInvalidLines) {
    const std::string deepGraph = R"({"id":5,"op":"engine","action":"graph","payload":{"nodes":)" +
                                  std::string(300000, '[') + std::string(300000, ']') + "}}";
    const std::string deepState =
        R"({"id":6,"op":"setState","slot":"x","stateBase64":)" + std::string(150000, '[') + std::string(150000, ']') + "}";
    const std::string withNul = std::string(R"({"id":7,"op":"hello"})") + '\0' + "trailing";
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(formName(headless));
        SessionProcess session(options(headless));
        ASSERT_TRUE(session.started());
        // Written from a thread of its own: the session echoes each line into
        // its log, which the harness drains only while it reads.
        std::thread writer([&] {
            for (const std::string& line : {deepGraph, deepState, withNul, std::string(R"({"id":8,"op":"hello"})")}) {
                EXPECT_TRUE(session.sendLine(line));
            }
        });
        const std::optional<json> answer = session.nextLine(20s);
        writer.join();
        ASSERT_TRUE(answer) << session.errText().substr(0, 2000);
        EXPECT_EQ((*answer)["id"], 8);
        EXPECT_EQ((*answer)["ok"], true);
        EXPECT_EQ(session.finish(), 0);
        EXPECT_EQ(session.pendingOut(), "");
        const std::string logged = headless ? "invalid request: " : "ignoring invalid request line: ";
        std::size_t count = 0;
        for (std::size_t at = session.errText().find(logged); at != std::string::npos;
             at = session.errText().find(logged, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 3u) << session.errText().substr(0, 2000);
    }
}

// Resident memory of a process in bytes.
std::int64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

// While a plug-in holds the main thread up, the windowed session stops
// reading instead of queueing what arrives: memory stays flat and the
// application's writes wait. Every request is answered once the call is
// given up on.
TEST(SessionHostile, WindowedRequestQueueIsBoundedWhileTheMainThreadIsHeld) {
    constexpr int kHoldMs = 1500;
    SessionProcess::Options held = options(false);
    held.env = {"VELL_PLUGIN_TIMEOUT_MS=" + std::to_string(kHoldMs)};
    SessionProcess session(held);
    ASSERT_TRUE(session.started());
    session.result(
        loadRequest(session.nextId(), "frozen", testPlugin(tp::kHostile), configState({{"hangIn", "getState"}})));
    const std::int64_t before = residentBytes(session.child().pid());
    ASSERT_TRUE(session.send({{"id", 1}, {"op", "getState"}, {"slot", "frozen"}}));

    // 40 MB of hellos, padded with a key the session ignores.
    constexpr int kRequests = 2000;
    const std::string padding(20000, 'p');
    std::thread writer([&] {
        for (int i = 0; i < kRequests; ++i) {
            EXPECT_TRUE(session.send({{"id", 10 + i}, {"op", "hello"}, {"padding", padding}}));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs / 2));
    const std::int64_t during = residentBytes(session.child().pid());
    EXPECT_LT(during - before, 20 * 1024 * 1024) << before << " -> " << during;

    std::optional<json> first = session.nextLine(std::chrono::milliseconds(kHoldMs) + 5s);
    int answered = 0;
    int hung = 0;
    for (std::optional<json> line = first; line; line = session.nextLine(5s)) {
        if (line->contains("event")) continue;
        if ((*line)["id"] == 1) {
            hung += (*line)["code"] == "hung" ? 1 : 0;
            continue;
        }
        EXPECT_EQ((*line)["id"], 10 + answered);
        if (++answered == kRequests) break;
    }
    writer.join();
    EXPECT_EQ(hung, 1);
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace vell::test

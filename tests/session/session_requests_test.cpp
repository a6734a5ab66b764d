// Requests of a headless session without audio, end to end through the
// program: dispatch, failures, plug-in slots, state, polling, MIDI queues.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/base64.h"
#include "session/session_harness.h"

namespace vell::test {
namespace {

namespace tp = testplugins;

// The session's exit status and standard error are checked after every test:
// a sanitizer report or a stray line fails it.
class SessionRequests : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(session.finish(), 0) << session.errText();
        EXPECT_EQ(session.pendingOut(), "");
    }

    json load(const std::string& slot, const tp::ClassInfo& info, const tp::Config& config = {}) {
        return session.result(loadRequest(session.nextId(), slot, testPlugin(info),
                                          config.empty() ? std::nullopt
                                                         : std::optional(configState(config))));
    }

    json request(json body) {
        body["id"] = session.nextId();
        return session.result(body);
    }

    SessionProcess session;
};

TEST_F(SessionRequests, HelloAnswersWithTheProtocolAndTheIdleDevice) {
    ASSERT_TRUE(session.sendLine(R"({"id":7,"op":"hello"})"));
    EXPECT_EQ(session.child().readLine(5s),
              R"({"id":7,"ok":true,"result":{"audioRunning":false,"bufferSize":0,)"
              R"("capabilities":["engine","transport","pcm"],"formats":["vst3"],)"
              R"("protocolVersion":4,"sampleRate":48000.0,"version":"1.0.0"}})");
}

TEST_F(SessionRequests, EveryFailureIsAnsweredWithItsCodeAndMessage) {
    load("inst", tp::kInstrument);
    load("rec", tp::kRecorder);
    load("broken", tp::kInstrument, {{"failGetState", "1"}});

    const json inst = testPlugin(tp::kInstrument);
    const std::string longName(129, 'x');
    std::vector<json> events257(257, {{"pageMs", 0}, {"bytes", {144, 60, 100}}});
    struct Case {
        json request;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Dispatch and engine actions.
        {{{"op", 5}}, "invalid", "op must be a string"},
        {json::object(), "invalid", "op must be a string"},
        {{{"op", "Hello"}}, "invalid", "unknown op: Hello"},
        {{{"op", "engine"}, {"action", 5}}, "invalid", "action must be a string"},
        {{{"op", "engine"}, {"action", "poll"}, {"payload", json::array()}}, "invalid",
         "payload must be an object"},
        {{{"op", "engine"}, {"action", "frobnicate"}}, "invalid", "slot is required"},
        {{{"op", "engine"}, {"action", "frobnicate"}, {"payload", {{"slot", "inst"}}}}, "invalid",
         "unknown engine action"},
        {{{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "nope"}}}}, "not-found",
         "slot not loaded: nope"},
        {{{"op", "engine"}, {"action", "setAudioActive"}, {"payload", {{"active", "true"}}}}, "invalid",
         "active must be a boolean"},
        {{{"op", "engine"}, {"action", "setAudioActive"}}, "invalid", "active must be a boolean"},
        {{{"op", "engine"}, {"action", "setAudioActive"}, {"payload", {{"active", false}}}}, "busy",
         "native audio is still in use"},
        {{{"op", "engine"}, {"action", "graph"}, {"payload", json::object()}}, "invalid",
         "invalid audio graph"},
        {{{"op", "engine"},
          {"action", "graph"},
          {"payload",
           {{"nodes", {{{"id", "p"}, {"kind", "plugin"}, {"slot", "nope"}}}},
            {"connections", json::array()},
            {"output", "p"}}}},
         "invalid",
         "plugin slot missing or duplicated"},
        // Parameters: ids that are not non-negative 32-bit integers, unknown
        // and read-only parameters, values that are not numbers or not 0-1.
        {{{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "rec"}, {"id", -1}, {"value", 0.5}}}},
         "invalid", "unknown or read-only parameter"},
        {{{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "rec"}, {"id", "3"}, {"value", 0.5}}}},
         "invalid", "unknown or read-only parameter"},
        {{{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "rec"}, {"id", 3.0}, {"value", 0.5}}}},
         "invalid", "unknown or read-only parameter"},
        {{{"op", "engine"},
          {"action", "parameter"},
          {"payload", {{"slot", "rec"}, {"id", 4294967296ull + tp::param::kVolume}, {"value", 0.5}}}},
         "invalid",
         "unknown or read-only parameter"},
        {{{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "rec"}, {"id", 999}, {"value", 0.5}}}},
         "invalid", "unknown or read-only parameter"},
        {{{"op", "engine"},
          {"action", "parameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kReadOnly}, {"value", 0.5}}}},
         "invalid",
         "unknown or read-only parameter"},
        {{{"op", "engine"},
          {"action", "parameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"value", "0.5"}}}},
         "invalid",
         "unknown or read-only parameter"},
        {{{"op", "engine"},
          {"action", "parameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"value", 1.5}}}},
         "invalid",
         "unknown or read-only parameter"},
        // Converting a parameter's value to text and back.
        {{{"op", "engine"}, {"action", "convertParameter"}, {"payload", {{"slot", "rec"}, {"id", 999}, {"value", 0.5}}}},
         "invalid", "unknown parameter"},
        {{{"op", "engine"}, {"action", "convertParameter"}, {"payload", {{"slot", "rec"}, {"id", "3"}, {"value", 0.5}}}},
         "invalid", "unknown parameter"},
        {{{"op", "engine"}, {"action", "convertParameter"}, {"payload", {{"slot", "rec"}, {"id", 999}, {"display", "1"}}}},
         "invalid", "unknown parameter"},
        {{{"op", "engine"}, {"action", "convertParameter"}, {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}}}},
         "invalid", "convertParameter takes either value or display"},
        {{{"op", "engine"},
          {"action", "convertParameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"value", 0.5}, {"display", "0.5"}}}},
         "invalid",
         "convertParameter takes either value or display"},
        {{{"op", "engine"},
          {"action", "convertParameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"value", 1.5}}}},
         "invalid",
         "value must be a number from 0 to 1"},
        {{{"op", "engine"},
          {"action", "convertParameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"value", "0.5"}}}},
         "invalid",
         "value must be a number from 0 to 1"},
        {{{"op", "engine"},
          {"action", "convertParameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"display", 0.5}}}},
         "invalid",
         "display must be a string"},
        {{{"op", "engine"},
          {"action", "convertParameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"display", "loud"}}}},
         "invalid",
         "the plug-in cannot read this text"},
        {{{"op", "engine"},
          {"action", "convertParameter"},
          {"payload", {{"slot", "rec"}, {"id", tp::param::kEcho}, {"value", 0.5}}}},
         "invalid",
         "the plug-in has no text for this value"},
        {{{"op", "engine"}, {"action", "convertParameter"}, {"payload", {{"slot", "nope"}, {"id", 1}, {"value", 0}}}},
         "not-found", "slot not loaded: nope"},
        // Slots and state.
        {{{"op", "load"}, {"plugin", inst}}, "invalid", "slot is required"},
        {{{"op", "load"}, {"slot", 5}, {"plugin", inst}}, "invalid", "slot is required"},
        {{{"op", "load"}, {"slot", ""}, {"plugin", inst}}, "invalid", "slot is required"},
        {{{"op", "load"}, {"slot", longName}, {"plugin", inst}}, "invalid", "slot is required"},
        {{{"op", "load"}, {"slot", "n"}}, "invalid", "plugin must be an object"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", {{"format", "VST3"}, {"uid", "x"}, {"path", "y"}}}},
         "invalid", "plugin.format is invalid"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", inst}, {"stateBase64", ""}}, "invalid",
         "stateBase64 is invalid"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", inst}, {"stateBase64", "QUJD"}}, "invalid",
         "stateBase64 is invalid"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", inst}, {"stateBase64", "QUJDRA\t=="}}, "invalid",
         "stateBase64 is invalid"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", {{"format", "vst3"}, {"uid", tp::kInstrument.uid()}, {"path", "/nonexistent.vst3"}}}},
         "load-failed", "cannot load VST3 module \"/nonexistent.vst3\": No such file or directory"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", testPlugin(tp::kInstrumentController)}}, "load-failed",
         "class uid not found in module"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", inst}, {"stateBase64", configState({{"refuseState", "1"}})}},
         "load-failed", "setState failed: IComponent::setState failed"},
        {{{"op", "load"}, {"slot", "n"}, {"plugin", inst}, {"stateBase64", configState({{"failActivate", "1"}})}},
         "load-failed", "setActive(true) failed"},
        {{{"op", "getState"}, {"slot", "nope"}}, "not-found", "slot not loaded: nope"},
        {{{"op", "getState"}, {"slot", "broken"}}, "invalid", "IComponent::getState failed"},
        {{{"op", "setState"}, {"slot", "nope"}}, "not-found", "slot not loaded: nope"},
        {{{"op", "unload"}}, "invalid", "slot is required"},
        // Editors: the headless form has no loop to run windows on.
        {{{"op", "openEditor"}}, "invalid", "slot is required"},
        {{{"op", "openEditor"}, {"slot", "nope"}}, "not-found", "slot not loaded: nope"},
        {{{"op", "openEditor"}, {"slot", "inst"}}, "invalid", "editor windows need the main-thread event loop"},
        {{{"op", "closeEditor"}, {"slot", "nope"}}, "not-found", "slot not loaded: nope"},
        // Clock, transport and MIDI.
        {{{"op", "clock"}}, "invalid", "pageMs must be a number"},
        {{{"op", "clock"}, {"pageMs", "5"}}, "invalid", "pageMs must be a number"},
        {{{"op", "transport"}}, "invalid", "transport requires playing and seconds"},
        {{{"op", "transport"}, {"playing", true}, {"seconds", -2}, {"timeline", json::array()}}, "invalid",
         "transport position/rate out of range"},
        {{{"op", "transport"}, {"playing", true}, {"seconds", 0}, {"timeline", json::array()}}, "invalid",
         "transport timeline is required"},
        {{{"op", "midi"}, {"slot", "inst"}}, "invalid", "events must be an array of at most 256 items"},
        {{{"op", "midi"}, {"slot", "inst"}, {"events", json::object()}}, "invalid",
         "events must be an array of at most 256 items"},
        {{{"op", "midi"}, {"slot", "inst"}, {"events", events257}}, "invalid",
         "events must be an array of at most 256 items"},
        {{{"op", "midi"}, {"events", json::array()}}, "invalid", "slot is required"},
        {{{"op", "midi"}, {"slot", "nope"}, {"events", json::array()}}, "not-found", "slot not loaded: nope"},
        {{{"op", "midi"},
          {"slot", "inst"},
          {"events", {{{"pageMs", 1}, {"bytes", {144, 60, 1}}}, {{"pageMs", 2}, {"bytes", {128, 60, 0}}}, {{"bytes", {144, 61, 1}}}}}},
         "invalid",
         "event is invalid"},
        {{{"op", "midi"}, {"slot", "inst"}, {"events", {{{"pageMs", "1"}, {"bytes", {144, 60, 1}}}}}}, "invalid",
         "event is invalid"},
        {{{"op", "midi"}, {"slot", "inst"}, {"events", {{{"pageMs", 1}, {"bytes", {240, 1, 2}}}}}}, "invalid",
         "event is invalid"},
        {{{"op", "midi"}, {"slot", "inst"}, {"events", {5}}}, "invalid", "event is invalid"},
        {{{"op", "midiNow"}, {"slot", "inst"}}, "invalid", "bytes is invalid"},
        {{{"op", "midiNow"}, {"slot", "inst"}, {"bytes", {144, 60}}}, "invalid", "bytes is invalid"},
        {{{"op", "midiNow"}, {"slot", "nope"}, {"bytes", {144, 60, 1}}}, "not-found", "slot not loaded: nope"},
    };
    for (const Case& c : cases) {
        json body = c.request;
        body["id"] = session.nextId();
        SCOPED_TRACE(body.dump());
        const json answer = session.call(body);
        EXPECT_EQ(answer, (json{{"code", c.code}, {"id", body["id"]}, {"message", c.message}, {"ok", false}}));
    }
    // Nothing above changed the slots: the failed loads into "n" left no slot.
    EXPECT_EQ(session.call({{"id", 1}, {"op", "getState"}, {"slot", "n"}})["code"], "not-found");
    const json changes = request({{"op", "engine"}, {"action", "poll"}})["changes"];
    EXPECT_EQ(changes.size(), 3u) << changes.dump();
}

// Every member every operation reads, given every JSON type: each request is
// answered with exactly one line and the session goes on.
TEST_F(SessionRequests, MembersOfAnyTypeAreAnsweredAndNeverEndTheSession) {
    load("a", tp::kInstrument);
    const std::vector<json> values = {nullptr, true,       -3,          1.5, "x", json::array({1, "a"}),
                                      {{"k", 1}}, 1e308, 18446744073709551615ull};
    const json point = {{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}};
    std::vector<json> requests;
    for (const char* op : {"engine", "load", "getState", "unload", "setState", "openEditor", "closeEditor",
                           "clock", "transport", "midi", "midiNow", "cancel"}) {
        for (const char* key : {"slot", "plugin", "stateBase64", "pageMs", "playing", "seconds", "rate",
                                "timeline", "cycle", "events", "bytes", "action", "payload"}) {
            for (const json& value : values) requests.push_back({{"op", op}, {key, value}});
        }
    }
    for (const char* action : {"graph", "setAudioActive", "poll", "describe", "parameter", "other"}) {
        for (const char* key : {"slot", "active", "id", "value", "nodes", "connections", "output"}) {
            for (const json& value : values) {
                requests.push_back({{"op", "engine"}, {"action", action}, {"payload", {{"slot", "a"}, {key, value}}}});
            }
        }
    }
    for (const json& value : values) {
        for (const char* key : {"id", "kind", "slot", "gain", "pan", "mute", "automation", "channels", "filePath"}) {
            requests.push_back({{"op", "engine"},
                                {"action", "graph"},
                                {"payload", {{"nodes", {{{"id", "a"}, {"kind", "plugin"}, {key, value}}}},
                                             {"connections", json::array()},
                                             {"output", "a"}}}});
        }
        for (const char* key : {"from", "to", "fromBus", "toChannel", "gain", "preFader", "monoToStereo"}) {
            requests.push_back({{"op", "engine"},
                                {"action", "graph"},
                                {"payload", {{"nodes", {{{"id", "m"}, {"kind", "bus"}}, {{"id", "a"}, {"kind", "plugin"}}}},
                                             {"connections", {{{"from", "a"}, {"to", "m"}, {key, value}}}},
                                             {"output", "m"}}}});
        }
        for (const char* key : {"seconds", "quarterNotes", "bpm", "numerator", "denominator"}) {
            json changed = point;
            changed[key] = value;
            requests.push_back({{"op", "transport"}, {"playing", true}, {"seconds", 0}, {"timeline", {changed}}});
        }
        requests.push_back({{"op", "midi"}, {"slot", "a"}, {"events", {{{"pageMs", value}, {"bytes", value}}}}});
        requests.push_back({{"op", "engine"},
                            {"action", "graph"},
                            {"payload", {{"nodes", {{{"id", "a"}, {"kind", "plugin"}, {"automation", {{{"id", value}, {"points", {{{"seconds", value}, {"value", value}}}}}}}}}},
                                         {"connections", json::array()},
                                         {"output", "a"}}}});
    }
    for (const json& body : requests) {
        json numbered = body;
        numbered["id"] = session.nextId();
        SCOPED_TRACE(numbered.dump());
        const json answer = session.call(numbered);
        ASSERT_TRUE(answer.is_object());
        EXPECT_TRUE(answer.contains("ok"));
    }
    EXPECT_EQ(request({{"op", "hello"}})["version"], "1.0.0");
}

TEST_F(SessionRequests, IdentifiersThatAreNotIntegersAreAnsweredAsMinusOne) {
    for (const char* line : {R"({"op":"Hello","id":"7"})", R"({"op":"Hello","id":7.5})",
                             R"({"op":"Hello","id":18446744073709551615})"}) {
        ASSERT_TRUE(session.sendLine(line));
        EXPECT_EQ(session.child().readLine(5s),
                  R"({"code":"invalid","id":-1,"message":"unknown op: Hello","ok":false})");
    }
}

TEST_F(SessionRequests, InvalidLinesAreLoggedAndNeverAnswered) {
    for (const char* line : {"[1,2]", "   ", "{\"op\":", "null"}) ASSERT_TRUE(session.sendLine(line));
    ASSERT_TRUE(session.sendLine(""));
    ASSERT_TRUE(session.sendLine(R"({"id":1,"op":"hello"})"));
    const std::optional<json> next = session.nextLine();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], 1);
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(session.errText(),
              "[vell-plugin-host] invalid request: [1,2]\n"
              "[vell-plugin-host] invalid request:    \n"
              "[vell-plugin-host] invalid request: {\"op\":\n"
              "[vell-plugin-host] invalid request: null\n");
}

TEST_F(SessionRequests, ShutdownIsAnsweredAndTheHeadlessFormGoesOnUntilInputEnds) {
    EXPECT_EQ(session.result({{"id", 1}, {"op", "shutdown"}}), json::object());
    EXPECT_EQ(session.result({{"id", 2}, {"op", "hello"}})["version"], "1.0.0");
}

TEST_F(SessionRequests, SlotsLoadReplaceSaveRestoreAndUnload) {
    const std::string longName(128, 's');
    const json loaded = load(longName, tp::kRecorder, {{"latency", "64"}});
    EXPECT_EQ(loaded, (json{{"hasEditor", false},
                            {"plugin",
                             {{"format", "vst3"},
                              {"isInstrument", false},
                              {"name", tp::kRecorder.name},
                              {"path", tp::bundlePath(tp::kRecorderBundle)},
                              {"uid", tp::kRecorder.uid()},
                              {"vendor", tp::kFactoryVendor},
                              {"version", tp::kVersion}}}}));
    const auto describe = [&](const std::string& slot) {
        return request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", slot}}}});
    };
    EXPECT_EQ(describe(longName)["latencySamples"], 64);

    // The saved state restores into a new instance of the same plug-in.
    const auto configOf = [&](const std::string& slot) {
        std::vector<std::uint8_t> blob;
        EXPECT_TRUE(base64Decode(request({{"op", "getState"}, {"slot", slot}})["stateBase64"], blob));
        tp::BlobParts parts;
        EXPECT_TRUE(tp::splitBlob(blob, parts));
        return std::string(tp::leadingText(parts.component));
    };
    EXPECT_EQ(configOf(longName), "latency=64\n");
    const json reloaded =
        request({{"op", "setState"}, {"slot", longName}, {"stateBase64", configState({{"latency", "32"}})}});
    EXPECT_EQ(reloaded, loaded);
    EXPECT_EQ(describe(longName)["latencySamples"], 32);
    EXPECT_EQ(configOf(longName), "latency=32\n");
    // Without a state the plug-in starts over from its defaults.
    request({{"op", "setState"}, {"slot", longName}, {"plugin", testPlugin(tp::kInstrument)}});
    EXPECT_EQ(describe(longName)["latencySamples"], 0);
    EXPECT_EQ(configOf(longName), "");

    // Loading into a taken name replaces the plug-in there.
    EXPECT_EQ(load(longName, tp::kEffect)["plugin"]["name"], tp::kEffect.name);
    EXPECT_EQ(describe(longName)["ports"].size(), 3u);

    EXPECT_EQ(request({{"op", "unload"}, {"slot", longName}}), json::object());
    EXPECT_EQ(session.call({{"id", 1}, {"op", "getState"}, {"slot", longName}})["code"], "not-found");
    EXPECT_EQ(request({{"op", "unload"}, {"slot", "never"}}), json::object());
    EXPECT_EQ(request({{"op", "engine"}, {"action", "poll"}})["changes"], json::object());
}

TEST_F(SessionRequests, ZamEffectLoadsDescribesTakesParametersAndRestoresItsState) {
    const json plugin = zamPlugin("ZamComp");
    const json loaded = session.result(loadRequest(session.nextId(), "comp", plugin));
    EXPECT_EQ(loaded["plugin"], plugin);
    EXPECT_EQ(loaded["hasEditor"], true);
    const json description = request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "comp"}}}});
    const json* writable = nullptr;
    for (const json& parameter : description["parameters"]) {
        if (!parameter["readOnly"].get<bool>() && parameter["steps"] == 0) {
            writable = &parameter;
            break;
        }
    }
    ASSERT_NE(writable, nullptr) << description.dump();
    const json id = (*writable)["id"];
    EXPECT_EQ(request({{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "comp"}, {"id", id}, {"value", 0.25}}}}),
              json::object());

    // The plug-in's own text, in its own units, both ways: what it shows for
    // 0.25 reads back as 0.25, and describe shows the same text now.
    const auto convert = [&](const std::string& key, const json& value) {
        return request({{"op", "engine"}, {"action", "convertParameter"}, {"payload", {{"slot", "comp"}, {"id", id}, {key, value}}}});
    };
    const json shown = convert("value", 0.25);
    ASSERT_TRUE(shown["display"].is_string()) << shown;
    EXPECT_NE(shown["display"], "0.2500") << "the plug-in's text, not the host's";
    EXPECT_EQ(shown["value"], 0.25);
    const json read = convert("display", shown["display"]);
    EXPECT_NEAR(read["value"].get<double>(), 0.25, 1e-3) << read;
    EXPECT_EQ(read["display"], shown["display"]);
    const json described = request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "comp"}}}});
    for (const json& parameter : described["parameters"]) {
        EXPECT_TRUE(parameter["display"].is_string()) << parameter;
        if (parameter["id"] == id) {
            EXPECT_EQ(parameter["display"], shown["display"]);
        }
    }
    const json polled = request({{"op", "engine"}, {"action", "poll"}});
    EXPECT_EQ(polled["changes"]["comp"]["dirty"], true);

    // A saved state reloads into a new instance that saves it alike. No
    // block of audio has run since the edit, and this plug-in ignores
    // parameter changes in a block without samples: the save delivers the
    // edit itself, so the new instance has it.
    const json state = request({{"op", "getState"}, {"slot", "comp"}})["stateBase64"];
    EXPECT_EQ(request({{"op", "setState"}, {"slot", "comp"}, {"stateBase64", state}}), loaded);
    EXPECT_EQ(request({{"op", "getState"}, {"slot", "comp"}})["stateBase64"], state);
    const json restored = request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "comp"}}}});
    double restoredValue = -1;
    for (const json& parameter : restored["parameters"]) {
        if (parameter["id"] == id) restoredValue = parameter["value"].get<double>();
    }
    EXPECT_NEAR(restoredValue, 0.25, 1e-6) << restored.dump();
}

TEST_F(SessionRequests, PollReactivatesAPluginThatAskedForARestart) {
    load("rec", tp::kRecorder);
    EXPECT_EQ(request({{"op", "engine"},
                       {"action", "parameter"},
                       {"payload", {{"slot", "rec"}, {"id", tp::param::kCommand}, {"value", tp::commandValue(tp::Command::kRestart, 1)}}}}),
              json::object());
    const json polled = request({{"op", "engine"}, {"action", "poll"}});
    EXPECT_EQ(polled["changes"]["rec"]["dirty"], true);
    // No device: nothing processed, lost or timed.
    EXPECT_EQ(polled["dsp"], (json{{"deviceXruns", 0},
                                   {"dspMs", 0.0},
                                   {"dspPeakMs", 0.0},
                                   {"lateBlocks", 0},
                                   {"load", 0.0},
                                   {"loadPeak", 0.0},
                                   {"processedBlocks", 0},
                                   {"skippedBlocks", 0},
                                   {"sleeping", false}}));
    EXPECT_EQ(polled["processFailed"], false);
    EXPECT_TRUE(polled["meters"].contains("rec")) << polled.dump();

    // One activation at load, then off and on again for the restart.
    std::vector<std::int32_t> activations;
    for (const auto& entry : recording(session, "rec").lifecycle) {
        if (entry.call == tp::Lifecycle::kSetActive) activations.push_back(entry.a);
    }
    EXPECT_EQ(activations, (std::vector<std::int32_t>{1, 0, 1}));
    // The flags were taken: the next poll leaves the plug-in running.
    request({{"op", "engine"}, {"action", "poll"}});
    std::size_t count = 0;
    for (const auto& entry : recording(session, "rec").lifecycle) count += entry.call == tp::Lifecycle::kSetActive;
    EXPECT_EQ(count, 3u);
}

// Only the restart requests whose documentation asks the host to
// deactivate the plug-in take it down; the others cost no reactivation.
TEST_F(SessionRequests, PollReactivatesOnlyForTheRestartsThatNeedIt) {
    struct Case {
        std::uint32_t flags;
        bool reactivates;
    };
    for (const Case& c : {Case{1, true},      // kReloadComponent
                          Case{2, true},      // kIoChanged
                          Case{8, true},      // kLatencyChanged
                          Case{256, true},    // kPrefetchableSupportChanged
                          Case{4, false},     // kParamValuesChanged
                          Case{16, false},    // kParamTitlesChanged
                          Case{32, false},    // kMidiCCAssignmentChanged: the mapping is read again
                          Case{64, false},    // kNoteExpressionChanged
                          Case{128, false},   // kIoTitlesChanged
                          Case{512, false},   // kRoutingInfoChanged
                          Case{4 | 8, true}}) {
        SCOPED_TRACE(c.flags);
        load("rec", tp::kRecorder);
        request({{"op", "engine"},
                 {"action", "parameter"},
                 {"payload", {{"slot", "rec"}, {"id", tp::param::kCommand}, {"value", tp::commandValue(tp::Command::kRestart, c.flags)}}}});
        request({{"op", "engine"}, {"action", "poll"}});
        std::vector<std::int32_t> activations;
        for (const auto& entry : recording(session, "rec").lifecycle) {
            if (entry.call == tp::Lifecycle::kSetActive) activations.push_back(entry.a);
        }
        EXPECT_EQ(activations, c.reactivates ? (std::vector<std::int32_t>{1, 0, 1}) : (std::vector<std::int32_t>{1}));
    }
}

TEST_F(SessionRequests, AnUnchangedGraphDescriptionIsNotBuiltAgain) {
    load("a", tp::kInstrument);
    json graph = {{"nodes", {{{"id", "a"}, {"kind", "plugin"}}}}, {"connections", json::array()}, {"output", "a"}};
    const json setGraph = {{"op", "engine"}, {"action", "graph"}, {"payload", graph}};
    EXPECT_EQ(request(setGraph), json::object());
    // Without "a" the description cannot be built any more, so an answer
    // without failure shows that it was not.
    EXPECT_EQ(request({{"op", "unload"}, {"slot", "a"}}), json::object());
    EXPECT_EQ(request(setGraph), json::object());
    EXPECT_EQ(request({{"op", "engine"}, {"action", "poll"}})["meters"], json::object());
    EXPECT_NE(session.errText().find("no graph runs after unloading a: plugin slot missing or duplicated"),
              std::string::npos);
    // The application's way out: a description for what is loaded.
    graph["nodes"][0]["kind"] = "bus";
    EXPECT_EQ(request({{"op", "engine"}, {"action", "graph"}, {"payload", graph}}), json::object());
    EXPECT_EQ(request({{"op", "engine"}, {"action", "poll"}})["meters"], (json{{"a", 0.0}}));
}

TEST_F(SessionRequests, TheScheduledQueueHoldsAtMost8192EventsPerSlot) {
    load("a", tp::kInstrument);
    load("b", tp::kInstrument);
    const auto events = [](std::size_t count) {
        // Far in the future: nothing drains them.
        return std::vector<json>(count, {{"pageMs", 1e12}, {"bytes", {144, 60, 100}}});
    };
    const auto midi = [&](const std::string& slot, std::size_t count) {
        return session.call({{"id", session.nextId()}, {"op", "midi"}, {"slot", slot}, {"events", events(count)}});
    };
    for (int i = 0; i < 31; ++i) ASSERT_EQ(midi("a", 256)["ok"], true);
    ASSERT_EQ(midi("a", 64)["ok"], true);  // 8000 queued
    const json full = midi("a", 193);
    EXPECT_EQ(full["message"], "MIDI queue capacity exceeded");
    EXPECT_EQ(full["code"], "invalid");
    EXPECT_EQ(midi("a", 192)["ok"], true);
    EXPECT_EQ(midi("a", 1)["message"], "MIDI queue capacity exceeded");
    EXPECT_EQ(midi("b", 256)["ok"], true);  // every slot has its own

    // Cancelling an unknown slot changes nothing; cancelling "a" frees it.
    EXPECT_EQ(request({{"op", "cancel"}, {"slot", "nope"}}), json::object());
    EXPECT_EQ(midi("a", 1)["message"], "MIDI queue capacity exceeded");
    EXPECT_EQ(request({{"op", "cancel"}, {"slot", "a"}}), json::object());
    EXPECT_EQ(midi("a", 256)["ok"], true);
    for (int i = 0; i < 31; ++i) ASSERT_EQ(midi("b", 256)["ok"], true);
    EXPECT_EQ(midi("b", 1)["message"], "MIDI queue capacity exceeded");
    // Without a slot every ring empties.
    EXPECT_EQ(request({{"op", "cancel"}}), json::object());
    for (int i = 0; i < 32; ++i) ASSERT_EQ(midi("b", 256)["ok"], true);

    // The immediate list has the same capacity.
    for (int i = 0; i < 8192; ++i) {
        ASSERT_TRUE(session.send({{"op", "midiNow"}, {"slot", "a"}, {"bytes", {144, 60, 100}}}));
    }
    EXPECT_EQ(session.call({{"id", 1}, {"op", "midiNow"}, {"slot", "a"}, {"bytes", {144, 60, 100}}})["message"],
              "MIDI queue capacity exceeded");
}

TEST_F(SessionRequests, MidiWithoutAnIdIsAnsweredOnlyWhenItFails) {
    load("a", tp::kInstrument);
    ASSERT_TRUE(session.send({{"op", "midi"}, {"slot", "a"}, {"events", {{{"pageMs", 1e12}, {"bytes", {144, 60, 1}}}}}}));
    ASSERT_TRUE(session.send({{"op", "midiNow"}, {"slot", "a"}, {"bytes", {144, 60, 1}}}));
    ASSERT_TRUE(session.send({{"op", "cancel"}, {"slot", "a"}}));
    ASSERT_TRUE(session.send({{"op", "midiNow"}, {"slot", "a"}, {"bytes", {144}}}));
    ASSERT_TRUE(session.send({{"op", "midi"}, {"slot", "b"}, {"events", json::array()}}));
    ASSERT_TRUE(session.send({{"id", 5}, {"op", "hello"}}));
    EXPECT_EQ(session.nextLine(), (json{{"code", "invalid"}, {"id", -1}, {"message", "bytes is invalid"}, {"ok", false}}));
    EXPECT_EQ(session.nextLine(),
              (json{{"code", "not-found"}, {"id", -1}, {"message", "slot not loaded: b"}, {"ok", false}}));
    EXPECT_EQ((*session.nextLine())["id"], 5);
}

// Most applications pass no PCM pipe and never use one: the closed descriptor
// is worth one line only once a graph reads the pipe, or when asked for at
// debug level; never a second one.
TEST(SessionPcmNotice, ALeftClosedDescriptorIsLoggedOnceAndOnlyWhenItMatters) {
    const json pcmGraph = {{"nodes", {{{"id", "out"}, {"kind", "bus"}}, {{"id", "app"}, {"kind", "pcm"}}}},
                           {"connections", {{{"from", "app"}, {"to", "out"}}}},
                           {"output", "out"}};
    json otherPcmGraph = pcmGraph;
    otherPcmGraph["nodes"][1]["gain"] = 0.5;
    const json busGraph = {{"nodes", {{{"id", "out"}, {"kind", "bus"}}}}, {"connections", json::array()}, {"output", "out"}};
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        bool fd3Closed;
        std::vector<json> graphs;
        std::size_t notices;
    };
    const std::vector<Case> cases = {
        {"no graph reads the pipe", {}, true, {busGraph}, 0},
        {"two graphs read it", {}, true, {busGraph, pcmGraph, otherPcmGraph}, 1},
        {"debug level, no graph", {"VELL_LOG=debug"}, true, {}, 1},
        {"debug level, a graph reads it", {"VELL_LOG=debug"}, true, {pcmGraph}, 1},
        {"error level", {"VELL_LOG=error"}, true, {pcmGraph}, 0},
        {"the descriptor is open", {"VELL_LOG=debug"}, false, {pcmGraph}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionProcess::Options options;
        options.fd3Closed = c.fd3Closed;
        options.env = c.environment;
        SessionProcess session(options);
        for (const json& graph : c.graphs) {
            session.result({{"id", session.nextId()}, {"op", "engine"}, {"action", "graph"}, {"payload", graph}});
        }
        EXPECT_EQ(session.finish(), 0);
        const std::string& err = session.errText();
        std::size_t notices = 0;
        for (std::size_t at = err.find("PCM input unavailable"); at != std::string::npos;
             at = err.find("PCM input unavailable", at + 1)) {
            ++notices;
        }
        EXPECT_EQ(notices, c.notices) << err;
        if (c.notices > 0) {
            EXPECT_NE(err.find("[vell-plugin-host] PCM input unavailable: descriptor 3 is not open\n"), std::string::npos)
                << err;
        }
    }
}

// The wire keeps its fixed texts; the log line says what the program knows.
TEST(SessionLogLines, UnknownNamesListTheValidOnesAndLogLevelsFilter) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        json request;
        std::string message;
        std::string logged;  // empty: nothing on standard error
    };
    const std::string ops =
        "engine, hello, load, getState, unload, setState, openEditor, closeEditor, clock, transport, midi, "
        "midiNow, cancel, shutdown";
    const std::string actions = "graph, setAudioActive, poll, describe, parameter, convertParameter";
    const std::vector<Case> cases = {
        {"unknown op", {}, {{"op", "setParameter"}}, "unknown op: setParameter",
         "unknown op \"setParameter\"; the ops are " + ops},
        {"unknown action without a slot", {}, {{"op", "engine"}, {"action", "parameters"}}, "slot is required",
         "unknown engine action \"parameters\"; the actions are " + actions},
        {"unknown action of a slot not loaded", {}, {{"op", "engine"}, {"action", "x"}, {"payload", {{"slot", "a"}}}},
         "slot not loaded: a", "unknown engine action \"x\"; the actions are " + actions},
        {"a name that is no text", {}, {{"op", "\x01\""}}, "unknown op: \x01\"",
         "unknown op \"\\u0001\\\"\"; the ops are " + ops},
        {"at error level", {"VELL_LOG=error"}, {{"op", "setParameter"}}, "unknown op: setParameter", ""},
        {"an unknown level keeps the default", {"VELL_LOG=loud"}, {{"op", "setParameter"}}, "unknown op: setParameter",
         "unknown op \"setParameter\"; the ops are " + ops},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionProcess::Options options;
        options.env = c.environment;
        SessionProcess session(options);
        json request = c.request;
        request["id"] = 1;
        EXPECT_EQ(session.call(request)["message"], c.message);
        EXPECT_EQ(session.finish(), 0);
        const std::string& err = session.errText();
        if (c.logged.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find("[vell-plugin-host] " + c.logged + "\n"), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace vell::test

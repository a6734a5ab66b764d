#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "render/render_requests.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

using testplugins::configBlob;
using testplugins::kInstrument;
using testplugins::kQuirkMono;

// What a failure leaves at "outPath": nothing before the file is opened, an
// empty file when the render fails before its first block.
enum class OutFile { absent, empty, unchecked };

struct FailureCase {
    std::string name;
    std::function<void(json& request, const TempDir& dir)> edit;
    std::string code;
    std::string message;
    OutFile outFile = OutFile::absent;
    bool messageIsPrefix = false;
};

json& firstTrack(json& request) { return request["tracks"][0]; }

std::string stateOf(const testplugins::Config& config) { return base64Encode(configBlob(config)); }

// Each case breaks one rule of an otherwise valid one-track request; the
// cases follow the order in which a render checks its request.
const std::vector<FailureCase> kFailures = {
    {"SampleRateBelowRange", [](json& r, const TempDir&) { r["sampleRate"] = 7999; }, "invalid",
     "sampleRate out of range"},
    {"SampleRateAboveRange", [](json& r, const TempDir&) { r["sampleRate"] = 192000.5; }, "invalid",
     "sampleRate out of range"},
    {"SampleRateAsText", [](json& r, const TempDir&) { r["sampleRate"] = "48000"; }, "invalid",
     "sampleRate out of range"},
    {"FramesMissing", [](json& r, const TempDir&) { r.erase("frames"); }, "invalid", "frames out of range"},
    {"FramesZero", [](json& r, const TempDir&) { r["frames"] = 0; }, "invalid", "frames out of range"},
    {"FramesAboveRange", [](json& r, const TempDir&) { r["frames"] = 345600001; }, "invalid",
     "frames out of range"},
    {"FramesHuge", [](json& r, const TempDir&) { r["frames"] = 1e300; }, "invalid", "frames out of range"},
    {"FramesAsText", [](json& r, const TempDir&) { r["frames"] = "4800"; }, "invalid",
     "frames out of range"},
    {"BlockSize31", [](json& r, const TempDir&) { r["blockSize"] = 31; }, "invalid",
     "blockSize out of range"},
    {"BlockSize4097", [](json& r, const TempDir&) { r["blockSize"] = 4097; }, "invalid",
     "blockSize out of range"},
    {"BlockSizeAsBoolean", [](json& r, const TempDir&) { r["blockSize"] = true; }, "invalid",
     "blockSize out of range"},
    {"OutPathMissing", [](json& r, const TempDir&) { r.erase("outPath"); }, "invalid",
     "outPath is required"},
    {"OutPathEmpty", [](json& r, const TempDir&) { r["outPath"] = ""; }, "invalid", "outPath is required"},
    {"OutPathAsNumber", [](json& r, const TempDir&) { r["outPath"] = 7; }, "invalid",
     "outPath is required"},
    {"OutFormatUnknown", [](json& r, const TempDir&) { r["outFormat"] = "flac"; }, "invalid",
     "outFormat must be raw, wav, wav16 or wav24"},
    {"OutFormatInCapitals", [](json& r, const TempDir&) { r["outFormat"] = "WAV"; }, "invalid",
     "outFormat must be raw, wav, wav16 or wav24"},
    {"OutFormatAsNumber", [](json& r, const TempDir&) { r["outFormat"] = 16; }, "invalid",
     "outFormat must be raw, wav, wav16 or wav24"},
    {"TracksMissing", [](json& r, const TempDir&) { r.erase("tracks"); }, "invalid",
     "tracks must be a non-empty array"},
    {"TracksEmpty", [](json& r, const TempDir&) { r["tracks"] = json::array(); }, "invalid",
     "tracks must be a non-empty array"},
    {"TracksAsObject", [](json& r, const TempDir&) { r["tracks"] = json::object(); }, "invalid",
     "tracks must be a non-empty array"},
    {"SlotAsNull", [](json& r, const TempDir&) { firstTrack(r)["slot"] = nullptr; }, "invalid",
     "track.slot must be a string"},
    {"PluginMissing", [](json& r, const TempDir&) { firstTrack(r).erase("plugin"); }, "invalid",
     "plugin must be an object"},
    {"TrackNotAnObject", [](json& r, const TempDir&) { r["tracks"][0] = 5; }, "invalid",
     "plugin must be an object"},
    {"PluginFormatUpperCase", [](json& r, const TempDir&) { firstTrack(r)["plugin"]["format"] = "VST3"; },
     "invalid", "plugin.format is invalid"},
    {"PluginUidEmpty", [](json& r, const TempDir&) { firstTrack(r)["plugin"]["uid"] = ""; }, "invalid",
     "plugin.uid is required"},
    {"PluginPathMissing", [](json& r, const TempDir&) { firstTrack(r)["plugin"].erase("path"); }, "invalid",
     "plugin.path is required for vst3"},
    {"BundleMissing",
     [](json& r, const TempDir& dir) { firstTrack(r)["plugin"]["path"] = dir / "Missing.vst3"; },
     "load-failed", "Vell Test Instrument: ", OutFile::absent, true},
    {"ClassMissing",
     [](json& r, const TempDir&) { firstTrack(r)["plugin"]["uid"] = std::string(32, '0'); }, "load-failed",
     "Vell Test Instrument: class uid not found in module"},
    {"StateNotBase64", [](json& r, const TempDir&) { firstTrack(r)["stateBase64"] = "c3RhdGU@"; },
     "invalid", "stateBase64 is not valid base64"},
    {"StateRefused",
     [](json& r, const TempDir&) { firstTrack(r)["stateBase64"] = stateOf({{"refuseState", "1"}}); },
     "load-failed", "setState failed for Vell Test Instrument: IComponent::setState failed"},
    {"StateTooShort", [](json& r, const TempDir&) { firstTrack(r)["stateBase64"] = "AAA="; },
     "load-failed", "setState failed for Vell Test Instrument: state blob too short"},
    {"ActivationRefused",
     [](json& r, const TempDir&) { firstTrack(r)["stateBase64"] = stateOf({{"failActivate", "1"}}); },
     "load-failed", "Vell Test Instrument: setActive(true) failed"},
    {"LatencyReadAsNegative",
     [](json& r, const TempDir&) { firstTrack(r)["stateBase64"] = stateOf({{"latency", "4294967295"}}); },
     "invalid", "plugin latency out of range"},
    {"LatencyBeyondCompensation",
     [](json& r, const TempDir&) { firstTrack(r)["stateBase64"] = stateOf({{"latency", "960001"}}); },
     "invalid", "plugin latency out of range"},
    {"OutputBusOf65Channels",
     [](json& r, const TempDir&) { firstTrack(r)["stateBase64"] = stateOf({{"outputChannels", "65"}}); },
     "invalid", "unsupported bus layout"},
    {"EventsMissing", [](json& r, const TempDir&) { firstTrack(r).erase("events"); }, "invalid",
     "track.events must be an array"},
    {"EventsAsObject", [](json& r, const TempDir&) { firstTrack(r)["events"] = json::object(); }, "invalid",
     "track.events must be an array"},
    {"EventNotAnObject", [](json& r, const TempDir&) { firstTrack(r)["events"] = {1}; }, "invalid",
     "event must be an object"},
    {"EventSecondsMissing",
     [](json& r, const TempDir&) { firstTrack(r)["events"] = {{{"bytes", {144, 60, 100}}}}; }, "invalid",
     "event.seconds must be a number"},
    {"EventSecondsAsText",
     [](json& r, const TempDir&) {
         firstTrack(r)["events"] = {{{"seconds", "0.5"}, {"bytes", {144, 60, 100}}}};
     },
     "invalid", "event.seconds must be a number"},
    {"EventBytesMissing", [](json& r, const TempDir&) { firstTrack(r)["events"] = {{{"seconds", 0.5}}}; },
     "invalid", "event.bytes is invalid"},
    {"EventBytesSystemMessage",
     [](json& r, const TempDir&) { firstTrack(r)["events"] = {midiEvent(0.5, {240, 1, 2})}; }, "invalid",
     "event.bytes is invalid"},
    {"RoutingWithoutNodes",
     [](json& r, const TempDir&) {
         r["routing"] = {{"nodes", json::array()}, {"connections", json::array()}, {"output", "x"}};
     },
     "invalid", "invalid audio graph"},
    {"RoutingAsText", [](json& r, const TempDir&) { r["routing"] = "master"; }, "invalid",
     "invalid audio graph"},
    {"DefaultRoutingFromAMonoOutput",
     [](json& r, const TempDir&) { r["tracks"][0] = trackJson("mono", kQuirkMono); }, "invalid",
     "connection port out of range"},
    {"DefaultRoutingWithTwoTracksInOneSlot",
     [](json& r, const TempDir&) { r["tracks"].push_back(trackJson("synth", kInstrument)); }, "invalid",
     "invalid node settings"},
    {"DefaultRoutingWithoutSlot", [](json& r, const TempDir&) { firstTrack(r).erase("slot"); }, "invalid",
     "invalid node settings"},
    {"OutPathInAMissingFolder", [](json& r, const TempDir& dir) { r["outPath"] = dir / "missing/out.raw"; },
     "invalid", "cannot open outPath for writing"},
    {"TransportMissing", [](json& r, const TempDir&) { r.erase("transport"); }, "invalid",
     "transport requires playing and seconds", OutFile::empty},
    {"TransportWithoutTimeline",
     [](json& r, const TempDir&) { r["transport"]["timeline"] = json::array(); }, "invalid",
     "transport timeline is required", OutFile::empty},
    {"TransportBeforeZero", [](json& r, const TempDir&) { r["transport"]["seconds"] = -0.5; }, "invalid",
     "transport position/rate out of range", OutFile::empty},
    {"OutputDeviceFullAtTheEnd", [](json& r, const TempDir&) { r["outPath"] = "/dev/full"; }, "invalid",
     "write to outPath failed", OutFile::unchecked},
    {"OutputDeviceFullMidway",
     [](json& r, const TempDir&) {
         r["outPath"] = "/dev/full";
         r["frames"] = 480000;
     },
     "invalid", "write to outPath failed", OutFile::unchecked},
};

class RenderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RenderFailure, EndsWithItsFailureLineAndStatus1) {
    const FailureCase& c = GetParam();
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 4800, {midiEvent(0.01, {144, 60, 100})});
    c.edit(request, dir);
    const RenderResult result = render(dir / "request.json", request);

    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(result.lines.empty());
    const json& last = result.lines.back();
    EXPECT_EQ(last.size(), 3u) << last;
    EXPECT_EQ(last.value("code", ""), c.code);
    EXPECT_EQ(last.value("ok", true), false);
    if (c.messageIsPrefix) {
        EXPECT_EQ(last.value("message", "").rfind(c.message, 0), 0u) << last;
        EXPECT_GT(last.value("message", "").size(), c.message.size()) << last;
    } else {
        EXPECT_EQ(last.value("message", ""), c.message);
    }
    if (c.outFile != OutFile::unchecked) {
        // A failure before the first block writes no progress either.
        EXPECT_EQ(result.lines.size(), 1u);
        EXPECT_EQ(fileSize(dir / "out.raw"), c.outFile == OutFile::absent ? -1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, RenderFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& test) { return test.param.name; });

struct ArgumentCase {
    std::string name;
    std::vector<std::string> arguments;  // "@" stands for the request file
    std::string fileText;                // written to the request file
    std::string message;
    std::string logged;  // the log line, "@" standing for the request file; empty: nothing logged
};

class RenderArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(RenderArguments, FailBeforeAnyTrackLoads) {
    const ArgumentCase& c = GetParam();
    TempDir dir;
    const std::string requestPath = dir / "request.json";
    std::ofstream(requestPath) << c.fileText;
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
        if (argument == "@") argument = requestPath;
    }
    const RenderResult result = renderWithArguments(arguments);
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(result.lines[0], (json{{"code", "invalid"}, {"message", c.message}, {"ok", false}}));
    // The wire message is fixed; the log line says which file and where it went wrong.
    std::string logged = c.logged;
    if (const std::size_t at = logged.find('@'); at != std::string::npos) logged.replace(at, 1, requestPath);
    EXPECT_EQ(result.err, logged.empty() ? "" : "[vell-plugin-host] " + logged + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, RenderArguments,
    ::testing::Values(
        ArgumentCase{"NoArguments", {}, "{}", "--request is required", ""},
        ArgumentCase{"FlagWithoutValue", {"--request"}, "{}", "--request is required", ""},
        ArgumentCase{"OtherFlag", {"--requests", "@"}, "{}", "--request is required", ""},
        ArgumentCase{"MissingFile", {"--request", "/nonexistent/request.json"}, "{}", "cannot open request file",
                     "cannot open request file /nonexistent/request.json: No such file or directory"},
        ArgumentCase{"BrokenJson", {"--request", "@"}, "{\"frames\":\n  12,\n  ]", "request is not JSON",
                     "request file @ is not JSON: [json.exception.parse_error.101] parse error at line 3, column 3: "
                     "syntax error while parsing object key - unexpected ']'; expected string literal"},
        ArgumentCase{"JsonArray", {"--request", "@"}, "[1,2]", "request is not JSON",
                     "request file @ holds a JSON array, not an object"},
        ArgumentCase{"EmptyFile", {"--request", "@"}, "", "request is not JSON",
                     "request file @ is not JSON: [json.exception.parse_error.101] parse error at line 1, column 1: "
                     "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        ArgumentCase{"JobsAtTheLimit", {"--jobs", "256"}, "{}", "--request is required", ""},
        ArgumentCase{"OneJob", {"--request", "@", "--jobs", "1"}, "[]", "request is not JSON",
                     "request file @ holds a JSON array, not an object"},
        ArgumentCase{"LaterFlagIgnored", {"--request", "@", "--request", "x"}, "[]", "request is not JSON",
                     "request file @ holds a JSON array, not an object"}),
    [](const auto& test) { return test.param.name; });

// A complete request whose routing nests deep enough to overflow the stack
// in any walk of the parsed value: refused before it is parsed.
TEST(RenderNesting, RequestNestedPastTheLimitFailsWithItsLine) {
    TempDir dir;
    std::string text = instrumentRequest(dir / "out.raw", 4800).dump();
    text.pop_back();
    text += ",\"routing\":" + std::string(300000, '[') + std::string(300000, ']') + "}";
    std::ofstream(dir / "request.json") << text;
    const RenderResult result = renderWithArguments({"--request", dir / "request.json"});
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_EQ(result.lines.size(), 1u) << result.err;
    EXPECT_EQ(result.lines[0], (json{{"code", "invalid"}, {"message", "request nests deeper than 1000 levels"}, {"ok", false}}));
}

}  // namespace
}  // namespace vell::test

/*
 * Checks how a JSON description becomes a compiled AudioGraph: which descriptions are refused and
 * with what text, and what the accepted ones contain. The fixture supplies fake plug-ins and a
 * small WAV file; its helpers read the JSON, compile it at 48000 Hz and hand back the graph or the
 * error. Table tests change one thing in an otherwise valid graph, so that a failure points at one
 * rule. Later tests look at buffers, memory limits, node order, latency, tails, solo and channel
 * adapters. Nodes and edges are addressed by index, which follows the order in the description.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "audio/offline_audio_source.h"
#include "engine/audio_graph.h"
#include "engine/fake_plugin.h"
#include "engine/graph_json.h"
#include "protocol/graph_description_json.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace vell {
namespace {

using nlohmann::json;
using test::busNode;
using test::connection;
using test::FakePlugin;
using test::graphOf;
using test::pluginNode;

// The id is JSON rather than a number so that cases can pass 1.0, -1 or a string and see it
// refused.
json lane(json id, const std::vector<json>& points) {
    return {{"id", std::move(id)}, {"points", points}};
}

// Builds well-typed points only; cases with an absent or mistyped field write the object out
// themselves.
json point(double seconds, double value) {
    return {{"seconds", seconds}, {"value", value}};
}

// A plug-in map with one fake per layout the compile tests need, and a WAV
// file for "pcm" nodes.
class GraphCompile : public ::testing::Test {
protected:
    // Runs before each test on a new fixture, so latencies, tails and map entries changed by one
    // test do not reach the next.
    void SetUp() override {
        wavPath = dir / "clip.wav";
        // One channel with two samples, which is why a later test expects the loaded source to
        // hold 2 frames.
        test::writeFile(wavPath, test::simpleWav(3, 1, 48000, 32, test::float32Bytes({0.5f, 0.25f})));

        // Instruments are treated differently from effects: they get no transport offset and have
        // a minimum tail.
        synth.instrument = true;
        using Direction = PortDescription::Direction;
        const auto port = [](Direction direction, std::int32_t channels) {
            PortDescription described;
            described.direction = direction;
            described.channels = channels;
            return described;
        };
        // The overrides sit just outside what a layout may have: 65 channels where a port may have
        // 64, a negative count, and 65 buses. The port of 0 channels is the exception, because it
        // must compile as an empty bus.
        wide.portsOverride = {{port(Direction::output, 65)}};
        negative.portsOverride = {{port(Direction::input, -1)}};
        zeroChannels.portsOverride = {{port(Direction::input, 0), port(Direction::output, 2)}};
        manyBuses.portsOverride = std::vector<PortDescription>(65, port(Direction::output, 1));
        // The map holds plain pointers to the fixture's members, so a test can change a fake's
        // latency or tail right up to the compile that reads it.
        plugins = {{"synth", &synth},       {"fx", &fx},
                   {"fx2", &fx2},           {"mono", &mono},
                   {"wide", &wide},         {"negative", &negative},
                   {"zeroChannels", &zeroChannels},
                   {"manyBuses", &manyBuses}};
    }
    // Reading and compiling are one step here, so a rule broken in either shows up as the same
    // false result with its text in `error`. The rate is fixed at 48000, on which the expected
    // latencies and tails in frames depend.
    bool compile(AudioGraph& graph, const json& description, std::string& error, int maxBlock = 64) {
        return graph.compile(readGraphDescription(description), plugins, maxBlock, 48000, error, false);
    }

    // Compiles and expects success.
    AudioGraph compiled(const json& description, int maxBlock = 64) {
        // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a
        // failure the caller therefore still receives a graph, one that did not compile.
        AudioGraph graph;
        std::string error;
        EXPECT_TRUE(compile(graph, description, error, maxBlock)) << error;
        return graph;
    }

    test::TempDir dir;
    std::string wavPath;
    FakePlugin synth;
    FakePlugin fx;
    FakePlugin fx2;
    FakePlugin mono{{2}, {1}};
    FakePlugin wide;
    FakePlugin negative;
    FakePlugin zeroChannels;
    FakePlugin manyBuses;
    std::map<std::string, PluginInstance*> plugins;
};

// A stereo bus "out" as output, plus whatever a case adds.
json withOut(std::vector<json> nodes, const std::vector<json>& connections = {}) {
    // Appended last, so the nodes of a case keep the indices 0, 1, 2 in the order given and "out"
    // follows them.
    nodes.push_back(busNode("out"));
    return graphOf(nodes, connections, "out");
}

// The description is a function of the WAV path so that the same table can hold cases that play
// the file and cases that ignore it.
struct CompileCase {
    std::string name;
    std::function<json(const std::string& wavPath)> description;
    std::string message;  // empty: compiles
};

// Compiles one small description per rule and compares the exact message. Cases that sit right at
// a limit and must compile are mixed in with an empty message, which keeps a rule from being
// stricter than intended.
TEST_F(GraphCompile, EveryRuleFailsWithItsMessage) {
    const std::string invalidGraph = "invalid audio graph";
    const std::string settings = "invalid node settings";
    const std::string slotMessage = "plugin slot missing or duplicated";
    const std::string layout = "unsupported bus layout";
    const std::string channels = "invalid channel count";
    const std::string automation = "invalid automation";
    const std::string automationPoint = "invalid automation point";
    const std::string port = "connection port out of range";
    const std::string cycle = "audio feedback cycles are not supported";
    const std::string latency = "plugin latency out of range";
    const auto fixed = [](json description) {
        return [description](const std::string&) { return description; };
    };
    const auto withNode = [](json node) {
        return [node](const std::string&) { return withOut(json::array({node})); };
    };
    // Puts one changed field on a valid stereo bus "a". Setting its id to "out" makes the
    // duplicate-id case, because withOut adds a bus of that name behind it.
    const auto edited = [](const char* key, json value) {
        return [=](const std::string&) {
            json node = busNode("a");
            node[key] = value;
            return withOut(json::array({node}));
        };
    };
    // The lanes go on a plug-in node, since on a bus they would fail for another reason, the rule
    // that automation requires a plug-in.
    const auto withLanes = [](const std::vector<json>& lanes) {
        return [lanes](const std::string&) {
            json node = pluginNode("p", "fx");
            node["automation"] = lanes;
            return withOut(json::array({node}));
        };
    };
    // Starts from a valid connection between the buses "in" and "out" and lays the fields of
    // `extra` over it. Node "m" is not connected unless a case names it in "to", as the toBus 1
    // case does: it has a single input bus, so bus 1 is out of range.
    const auto wire = [](json extra) {  // stereo fx between "in" and "out"
        return [extra](const std::string&) {
            json c = connection("in", "out");
            for (const auto& [key, value] : extra.items()) c[key] = value;
            return withOut(json::array({busNode("in"), pluginNode("m", "mono")}), json::array({c}));
        };
    };
    json manyNodes = json::array();
    // The ids differ and the output "n0" exists, so the count is the only rule this list breaks.
    for (int i = 0; i < 257; ++i) manyNodes.push_back(busNode("n" + std::to_string(i)));
    json manyConnections = json::array();
    // These are self connections, which would be refused as a cycle. The expected message is the
    // one for an invalid graph, so the count has to be checked before the connections are looked
    // at. The 4096 allowed ones lead from "a" to "out" because they must compile.
    for (int i = 0; i < 4097; ++i) manyConnections.push_back(connection("out", "out"));
    json allowedConnections = json::array();
    for (int i = 0; i < 4096; ++i) allowedConnections.push_back(connection("a", "out"));
    json lanes129 = json::array();
    // Each lane has a valid id of its own and no points, leaving the number of lanes as the only
    // fault.
    for (int i = 0; i < 129; ++i) lanes129.push_back(lane(i, json::array()));
    json points100001 = json::array();
    // The seconds rise by one per point, so the order rule holds and only the length of the list
    // can be refused.
    for (int i = 0; i < 100001; ++i) points100001.push_back(point(i, 0));

    // Number types are judged by field. Channel counts and connection ports are truncated, so 2.7
    // channels become 2 and channel 1.5 becomes 1, both valid; a lane id must be an integer in the
    // JSON itself, so even 1.0 is refused. The first point of a lane may lie at -0.5 seconds but
    // not at -1, and seconds must rise strictly. A node gain runs from 0 to 4, while a connection
    // gain may also be negative, down to -4.
    const std::vector<CompileCase> cases = {
        {"one bus that is the output", fixed(graphOf({busNode("out")}, json::array(), "out")), ""},
        {"not an object", fixed(json::array()), invalidGraph},
        {"nodes missing", fixed({{"connections", json::array()}, {"output", "out"}}), invalidGraph},
        {"nodes an object", fixed({{"nodes", json::object()}, {"connections", json::array()}}), invalidGraph},
        {"nodes empty", fixed(graphOf(json::array(), json::array(), "out")), invalidGraph},
        {"257 nodes", fixed(graphOf(manyNodes, json::array(), "n0")), invalidGraph},
        {"connections missing", fixed({{"nodes", {busNode("out")}}, {"output", "out"}}), invalidGraph},
        {"4097 connections", fixed(withOut(json::array(), manyConnections)), invalidGraph},
        {"4096 connections", fixed(withOut({busNode("a")}, allowedConnections)), ""},
        {"node not an object", fixed(withOut({7})), "invalid node"},
        {"empty id", edited("id", ""), settings},
        {"numeric id", edited("id", 5), settings},
        {"128-byte id", edited("id", std::string(128, 'x')), ""},
        {"129-byte id", edited("id", std::string(129, 'x')), settings},
        {"duplicate id", edited("id", "out"), settings},
        {"gain 4", edited("gain", 4), ""},
        {"gain -0.1", edited("gain", -0.1), settings},
        {"gain 4.01", edited("gain", 4.01), settings},
        {"gain a string", edited("gain", "1"), settings},
        {"pan -1", edited("pan", -1), ""},
        {"pan 1.5", edited("pan", 1.5), settings},
        {"pan null", edited("pan", nullptr), settings},
        {"mute a number", edited("mute", 1), settings},
        {"automation an object", edited("automation", json::object()), settings},
        {"plugin without slot uses its id", withNode({{"id", "fx"}, {"kind", "plugin"}}), ""},
        {"plugin slot unknown", withNode(pluginNode("p", "nothing")), slotMessage},
        {"plugin slot numeric", withNode({{"id", "p"}, {"kind", "plugin"}, {"slot", 3}}), slotMessage},
        {"plugin slot used twice",
         fixed(withOut({pluginNode("p", "fx"), pluginNode("q", "fx")})), slotMessage},
        {"plugin port of 65 channels", withNode(pluginNode("p", "wide")), layout},
        {"plugin port of -1 channels", withNode(pluginNode("p", "negative")), layout},
        {"plugin with 65 buses", withNode(pluginNode("p", "manyBuses")), layout},
        {"plugin port of 0 channels", withNode(pluginNode("p", "zeroChannels")), ""},
        {"bus of 64 channels", edited("channels", 64), ""},
        {"bus of 65 channels", edited("channels", 65), channels},
        {"bus of 0 channels", edited("channels", 0), channels},
        {"bus of 2.7 channels", edited("channels", 2.7), ""},
        {"bus channels a string", edited("channels", "2"), channels},
        {"pcm of 3 channels", withNode({{"id", "p"}, {"kind", "pcm"}, {"channels", 3}}), channels},
        {"unknown kind", withNode({{"id", "p"}, {"kind", "mixer"}}), "unknown node kind"},
        {"kind a number", withNode({{"id", "p"}, {"kind", 1}}), "unknown node kind"},
        {"pcm file path a number", withNode({{"id", "p"}, {"kind", "pcm"}, {"filePath", 1}}), settings},
        {"second pcm after a file",
         [](const std::string& wav) {
             // The second node names no file and would play the pipe; a file and the pipe together
             // already count as two sources.
             return withOut({{{"id", "p"}, {"kind", "pcm"}, {"filePath", wav}}, {{"id", "q"}, {"kind", "pcm"}}});
         },
         "only one SoundFont source is supported"},
        {"129 lanes", withLanes(lanes129), "too many automation lanes"},
        {"one lane without points", withLanes({lane(1, json::array())}), ""},
        {"lane id 1.0", withLanes({lane(1.0, json::array())}), automation},
        {"lane id -1", withLanes({lane(-1, json::array())}), automation},
        {"lane id a string", withLanes({lane("1", json::array())}), automation},
        {"lane not an object", withLanes({5}), automation},
        {"lane points missing", withLanes({{{"id", 1}}}), automation},
        {"lane of 100001 points", withLanes({lane(1, points100001)}), automation},
        {"lane on a bus", edited("automation", json::array({lane(1, json::array())})),
         "automation requires a plugin node"},
        {"point value 1.5", withLanes({lane(1, {point(0, 1.5)})}), automationPoint},
        {"points at equal seconds", withLanes({lane(1, {point(1, 0), point(1, 1)})}), automationPoint},
        {"first point at -1", withLanes({lane(1, {point(-1, 0)})}), automationPoint},
        {"first point at -0.5", withLanes({lane(1, {point(-0.5, 0)})}), ""},
        {"point without value", withLanes({lane(1, {{{"seconds", 0}}})}), automationPoint},
        {"point seconds a string", withLanes({lane(1, {{{"seconds", "0"}, {"value", 0}}})}), automationPoint},
        {"point not an object", withLanes({lane(1, {1})}), automationPoint},
        {"output missing", fixed(graphOf({busNode("a")}, json::array(), "")), "output node missing"},
        {"output unknown", fixed(graphOf({busNode("a")}, json::array(), "b")), "output node missing"},
        {"output a number", fixed({{"nodes", {busNode("a")}}, {"connections", json::array()}, {"output", 1}}),
         "output node missing"},
        {"connection not an object", fixed(withOut(json::array(), {1})), "invalid connection"},
        {"connection from unknown", fixed(withOut(json::array(), {connection("x", "out")})),
         "connection endpoint missing"},
        {"connection to missing", fixed(withOut(json::array(), {{{"from", "out"}}})),
         "connection endpoint missing"},
        {"connection preFader a string", wire({{"preFader", "yes"}}), "invalid connection"},
        {"fromBus 1", wire({{"fromBus", 1}}), port},
        {"toBus 1", wire({{"to", "m"}, {"toBus", 1}}), port},
        {"fromChannel 2", wire({{"fromChannel", 2}}), port},
        {"toChannel 2", wire({{"toChannel", 2}}), port},
        {"fromChannel -1", wire({{"fromChannel", -1}}), port},
        {"toBus -1.0", wire({{"toBus", -1.0}}), port},
        {"fromChannel 1e300", wire({{"fromChannel", 1e300}}), port},
        {"fromChannel a string", wire({{"fromChannel", "0"}}), port},
        {"fromChannel 1.5 truncates", wire({{"fromChannel", 1.5}}), ""},
        {"gain -4", wire({{"gain", -4}}), ""},
        {"gain 4.5", wire({{"gain", 4.5}}), port},
        {"gain a string", wire({{"gain", "1"}}), port},
        {"gain 4.5 halved into a mono input",
         [](const std::string&) {
             // The range applies to the gain after the channel adapter: 4.5 is halved to 2.25 on
             // the way into a mono bus and passes. Channel 1, which that bus lacks, is turned into
             // channel 0. The next case sends the same gain into a stereo bus, where nothing is
             // halved and 4.5 is refused.
             json c = connection("in", "m", 1, 1);
             c["gain"] = 4.5;
             c["stereoToMono"] = true;
             return withOut({busNode("in"), busNode("m", 1)}, {c});
         },
         ""},
        {"gain 4.5 into a stereo input with stereoToMono", wire({{"gain", 4.5}, {"stereoToMono", true}}), port},
        {"monoToStereo on a stereo bus keeps channel 2", wire({{"fromChannel", 2}, {"monoToStereo", true}}), port},
        {"channel 1 of a mono bus", fixed(withOut({busNode("m", 1)}, {connection("m", "out", 1, 1)})), port},
        {"pcm as destination", fixed(withOut({{{"id", "p"}, {"kind", "pcm"}}}, {connection("out", "p")})), port},
        {"self connection", fixed(withOut(json::array(), {connection("out", "out")})), cycle},
        {"two-node loop",
         fixed(withOut({busNode("a"), busNode("b")}, {connection("a", "b"), connection("b", "a")})), cycle},
        {"loop behind a source",
         fixed(withOut({busNode("s"), busNode("a"), busNode("b")},
                       {connection("s", "a"), connection("a", "b"), connection("b", "a"), connection("b", "out")})),
         cycle},
    };
    // A new graph for each case, so that nothing from an earlier compile can affect the result.
    for (const CompileCase& c : cases) {
        SCOPED_TRACE(c.name);
        AudioGraph graph;
        std::string error;
        const bool ok = compile(graph, c.description(wavPath), error);
        EXPECT_EQ(ok, c.message.empty());
        // The text is compared only after a failure; on success both sides are empty whatever
        // `error` holds.
        EXPECT_EQ(ok ? "" : error, c.message);
    }
}

// The fixed message says what rule failed; the failure item says where, for
// the log line beside it.
TEST_F(GraphCompile, AFailureNamesTheElementAtFault) {
    // Both nodes claim slot "fx". The later one is reported as the fault, and the text names the
    // node that took the slot first.
    json duplicated = withOut({pluginNode("a", "fx"), pluginNode("b", "fx")});
    json slotNumber = withOut({pluginNode("a", "fx")});
    slotNumber["nodes"][0]["slot"] = 7;
    json unordered = withOut({pluginNode("a", "synth")});
    // The second lane has id 3 but is reported as lane 1, which shows that the text counts
    // positions from 0 and does not use parameter ids. Its points go from 1 second back to 0.5, so
    // point 1 is the one named, together with the point before it.
    unordered["nodes"][0]["automation"] = json::array({lane(0, {point(0, 0.5)}), lane(3, {point(1, 0.5), point(0.5, 0.5)})});
    json badGain = withOut({busNode("a")}, {connection("a", "out")});
    // An integer outside the range of -4 to 4. The expected text prints it as 5 inside the whole
    // connection, whose keys appear in alphabetical order because nlohmann::json sorts object keys
    // by default.
    badGain["connections"][0]["gain"] = 5;
    json gainText = withOut({busNode("a")});
    gainText["nodes"][0]["gain"] = "loud";
    json soloText = withOut({busNode("a")});
    // A number where a boolean belongs; the three switches of a node share one text, so the item
    // lists them all.
    soloText["nodes"][0]["solo"] = 1;
    json unnamed = withOut({busNode("a")});
    unnamed["output"] = 3;
    // Pairs a description with the item it must produce, empty when it compiles. In the case of
    // the 129-byte id, the quoted value is cut to 120 characters: the opening quote, 116 letters
    // and three dots. The closing quote is lost in the cut. A node without an id is named by its
    // position alone.
    const std::vector<std::pair<json, std::string>> cases = {
        {withOut({pluginNode("lead", "nobody")}), "node 0 \"lead\": slot \"nobody\" is not loaded"},
        {duplicated, "node 1 \"b\": slot \"fx\" is already played by node \"a\""},
        {slotNumber, "node 0 \"a\": \"slot\" is not a string"},
        {unordered, "node 0 \"a\": automation lane 1 point 1: {\"seconds\":0.5,\"value\":0.5} after "
                    "{\"seconds\":1.0,\"value\":0.5}"},
        {withOut({busNode("a")}, {connection("a", "out", 2, 0)}),
         "connection 0 {\"from\":\"a\",\"fromChannel\":2,\"to\":\"out\",\"toChannel\":0}: "
         "from \"a\" bus 0 has 2 channel(s), not channel 2"},
        {withOut({pluginNode("m", "mono")}, {connection("m", "out"), connection("m", "out", 1, 1)}),
         "connection 1 {\"from\":\"m\",\"fromChannel\":1,\"to\":\"out\",\"toChannel\":1}: "
         "from \"m\" bus 0 has 1 channel(s), not channel 1"},
        {withOut({busNode("a")}, {connection("a", "out", 0, 2)}),
         "connection 0 {\"from\":\"a\",\"fromChannel\":0,\"to\":\"out\",\"toChannel\":2}: "
         "to \"out\" bus 0 has 2 channel(s), not channel 2"},
        {badGain, "connection 0 {\"from\":\"a\",\"fromChannel\":0,\"gain\":5,\"to\":\"out\",\"toChannel\":0}: "
                  "gain must be finite and within -4 to 4"},
        {withOut({busNode("a")}, {connection("a", "ghost")}),
         "connection 0 {\"from\":\"a\",\"fromChannel\":0,\"to\":\"ghost\",\"toChannel\":0}: no node \"ghost\""},
        {unnamed, "\"output\" is 3"},
        {withOut({busNode("a", 65)}), "node 0 \"a\": \"channels\" must be an integer from 1 to 64"},
        {withOut({busNode("a"), busNode("a")}), "node 1 \"a\": another node has this id"},
        {gainText, "node 0 \"a\": \"gain\" must be a number from 0 to 4"},
        // A long value is cut in the log line.
        {withOut({busNode(std::string(129, 'x'))}),
         "node 0 \"" + std::string(116, 'x') + "...: \"id\" must be a string of 1 to 128 bytes"},
        {withOut({{{"kind", "bus"}}}), "node 0: \"id\" must be a string of 1 to 128 bytes"},
        {soloText, "node 0 \"a\": \"mute\", \"solo\" and \"bypass\" must be booleans"},
        {withOut({busNode("a")}), ""},
    };
    for (const auto& [description, item] : cases) {
        SCOPED_TRACE(description.dump());
        AudioGraph graph;
        std::string error;
        EXPECT_EQ(compile(graph, description, error), item.empty());
        // Checked for the valid description as well, where the item must be empty.
        EXPECT_EQ(graph.failureItem(), item);
        if (!item.empty()) {
            // The log text is the fixed message followed by the item in parentheses.
            EXPECT_EQ(graph.describeFailure(error), error + " (" + item + ")");
        }
    }
}

// The description is read before anything is compiled, yet a rule that needs
// a plug-in, a file or memory still decides when it breaks earlier in the
// description than a rule the reader checks.
TEST_F(GraphCompile, TheFirstBrokenRuleInDescriptionOrderDecides) {
    const auto withNodes = [](const std::vector<json>& nodes, const std::vector<json>& connections = {}) {
        return [=](const std::string&) { return withOut(nodes, connections); };
    };
    // The path is a parameter so that one case can put a file that loads in front of one that does
    // not.
    const auto pcm = [](const std::string& path) {
        return json{{"id", "src"}, {"kind", "pcm"}, {"filePath", path}};
    };
    json badGain = busNode("b");
    badGain["gain"] = 9;
    json wideWithBadLane = pluginNode("w", "wide");
    // This node breaks two rules, a port of 65 channels and a lane id of -1, to show that the
    // layout is judged before the lanes.
    wideWithBadLane["automation"] = json::array({{{"id", -1}, {"points", json::array()}}});
    json missingWithLane = pcm("/missing.wav");
    // The lane is valid in itself but belongs to a node that is not a plug-in. If automation were
    // judged first, the message would be about that and not about the file.
    missingWithLane["automation"] = json::array({lane(0, {point(0, 0.5)})});
    json secondMissing = pcm("/missing.wav");
    // Without an id of its own the second source would also break the rule against duplicate ids,
    // and the case would no longer single out the file.
    secondMissing["id"] = "src2";
    // Asks the loader itself for the text, so the cases follow its wording. The path must be the
    // same as in the nodes above for the two texts to be comparable.
    const std::string missingFile = [] {
        OfflineAudioSource source;
        std::string error;
        EXPECT_FALSE(source.load("/missing.wav", error));
        return error;
    }();
    // Where possible the same two faults appear in both orders, and the message must change with
    // the order. Channel 5 of a stereo bus is the port fault, and an array in place of an object
    // is the bad connection. Cycles are the exception: the self connection comes first in the
    // list, yet the bad connection after it decides, because a cycle can be judged only once all
    // connections are known.
    const std::vector<CompileCase> cases = {
        {"unloaded slot before bad settings", withNodes({pluginNode("a", "nobody"), badGain}),
         "plugin slot missing or duplicated"},
        {"bad settings before unloaded slot", withNodes({badGain, pluginNode("a", "nobody")}),
         "invalid node settings"},
        {"layout before the same node's automation", withNodes({wideWithBadLane}), "unsupported bus layout"},
        {"file before the same node's automation", withNodes({missingWithLane}), missingFile},
        {"file of a second source before the one-source rule",
         [&](const std::string& wav) { return withOut({pcm(wav), secondMissing}); }, missingFile},
        {"port range before a later bad connection",
         withNodes({busNode("a")}, {connection("a", "out", 5, 0), json::array({1})}),
         "connection port out of range"},
        {"bad connection before a later port range",
         withNodes({busNode("a")}, {json::array({1}), connection("a", "out", 5, 0)}), "invalid connection"},
        {"unloaded slot before a missing output",
         [](const std::string&) { return graphOf({pluginNode("a", "nobody")}, {}, "ghost"); },
         "plugin slot missing or duplicated"},
        {"a bad connection before a cycle",
         withNodes({busNode("a")}, {connection("a", "a"), json::array({1})}), "invalid connection"},
    };
    for (const CompileCase& c : cases) {
        SCOPED_TRACE(c.name);
        AudioGraph graph;
        std::string error;
        EXPECT_FALSE(compile(graph, c.description(wavPath), error));
        EXPECT_EQ(error, c.message);
    }
}

// The first node exceeds the memory budget and the second has a gain of 9. If buffers were added
// up only after all nodes had been checked, the message would be the one for invalid node
// settings.
TEST_F(GraphCompile, MemoryForBuffersIsChargedBeforeALaterNodeIsFaulted) {
    json badGain = busNode("b");
    badGain["gain"] = 9;
    AudioGraph graph;
    std::string error;
    // 64 channels in and out of 2^20 frames need 1 GiB.
    EXPECT_FALSE(compile(graph, withOut({busNode("wide", 64), badGain}), error, 1 << 20));
    EXPECT_EQ(error, "audio graph memory budget exceeded");
}

TEST_F(GraphCompile, LatencyRulesFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::int32_t latency;
        // With 1 the two effects stay unconnected and their latencies do not add up; with 2 the
        // first feeds the second.
        int chained;  // effects in series
        const char* message;
    };
    // The limit applies to the sum along a path: 480001 is fine for one effect, but two in series
    // make 960002, above 960000. Neither effect leads to the output, so the limit also holds for
    // nodes that nobody hears.
    const std::vector<Case> cases = {
        {"largest latency", 960000, 1, ""},
        {"negative latency", -1, 1, "plugin latency out of range"},
        {"one sample too many", 960001, 1, "plugin latency out of range"},
        {"two halves adding up too far", 480001, 2, "plugin latency out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before compile, which reads the latency from the fakes.
        fx.setLatency(c.latency);
        fx2.setLatency(c.latency);
        json graph = withOut({pluginNode("a", "fx"), pluginNode("b", "fx2")});
        if (c.chained == 2) graph["connections"].push_back(connection("a", "b"));
        AudioGraph compiledGraph;
        std::string error;
        EXPECT_EQ(compile(compiledGraph, graph, error), std::string(c.message).empty());
        EXPECT_EQ(error, c.message);
    }
}

// A compile refused at the top level must leave the previous graph in place. The first graph has
// two nodes, while the later descriptions have none or one, so a count of 2 proves that nothing
// was replaced.
TEST_F(GraphCompile, FailedTopLevelChecksLeaveTheGraphUntouched) {
    AudioGraph graph = compiled(withOut({busNode("a")}));
    std::string error;
    EXPECT_FALSE(compile(graph, {{"nodes", json::array()}, {"connections", json::array()}}, error));
    EXPECT_EQ(error, "invalid audio graph");
    EXPECT_EQ(graph.nodes().size(), 2u);
    // Calls compile directly because the arguments at fault are the block size of 0 and, on the
    // next line, a sample rate that is not a number; the fixture's helper fixes the rate.
    EXPECT_FALSE(graph.compile(readGraphDescription(withOut({})), plugins, 0, 48000, error, false));
    EXPECT_FALSE(graph.compile(readGraphDescription(withOut({})), plugins, 64, std::numeric_limits<double>::quiet_NaN(), error, false));
    EXPECT_EQ(graph.nodes().size(), 2u);
}

// The first graph sets each kind of state that could linger: the pipe, a solo, latency,
// connections and a slot. The second has a lone bus, so anything left over would show.
TEST_F(GraphCompile, RecompilingResetsTheGraph) {
    json first = withOut({{{"id", "p"}, {"kind", "pcm"}, {"solo", true}}, pluginNode("f", "fx")});
    first["connections"] = {connection("p", "f"), connection("f", "out")};
    fx.setLatency(10);
    AudioGraph graph = compiled(first);
    EXPECT_TRUE(graph.usesPcmPipe());
    EXPECT_TRUE(graph.anySolo());
    // 2400 frames for the pipe plus the 10 of the effect.
    EXPECT_EQ(graph.outputLatency(), 2410);

    std::string error;
    ASSERT_TRUE(compile(graph, graphOf({busNode("a")}, json::array(), "a"), error)) << error;
    EXPECT_FALSE(graph.usesPcmPipe());
    EXPECT_FALSE(graph.anySolo());
    EXPECT_EQ(graph.outputLatency(), 0);
    EXPECT_EQ(graph.outputTail(), 0);
    EXPECT_EQ(graph.nodes().size(), 1u);
    EXPECT_TRUE(graph.edges().empty());
    EXPECT_TRUE(graph.slots().empty());
    EXPECT_EQ(graph.order(), std::vector<std::size_t>{0});
    // With the solo gone, a node that is not soloed must be audible again.
    EXPECT_TRUE(graph.nodes()[0].audible);
}

// Follows one fully configured plug-in node from JSON to the compiled graph, then checks how
// slots, buses and lookups refer to the nodes around it.
TEST_F(GraphCompile, NodesGetTheirSettingsBuffersAndCapacities) {
    json node = pluginNode("p", "fx");
    node["gain"] = 0.5;
    node["pan"] = -0.25;
    node["mute"] = true;
    node["bypass"] = true;
    node["automation"] = {lane(7, {point(0, 0.5)}), lane(8, json::array())};
    // The second node names no slot, so its id "synth" serves as one. Indices are 0 for "p", 1 for
    // "synth", 2 for "wide" and 3 for the appended output.
    json described = withOut({node, {{"id", "synth"}, {"kind", "plugin"}}, busNode("wide", 5)});
    const AudioGraph graph = compiled(described, 32);
    const GraphNode& p = graph.nodes()[0];
    EXPECT_EQ(p.id, "p");
    EXPECT_EQ(p.slot, "fx");
    EXPECT_EQ(p.kind, "plugin");
    EXPECT_EQ(p.plugin, &fx);
    // 0.5 and -0.25 have exact binary forms, so comparing floats for equality is reliable here.
    EXPECT_EQ(p.gain, 0.5f);
    EXPECT_EQ(p.pan, -0.25f);
    EXPECT_TRUE(p.mute);
    EXPECT_FALSE(p.solo);
    EXPECT_TRUE(p.bypass);
    ASSERT_EQ(p.automation.size(), 2u);
    EXPECT_EQ(p.automation[0].parameterId, 7u);
    ASSERT_EQ(p.automation[0].points.size(), 1u);
    EXPECT_EQ(p.automation[0].points[0].value, 0.5);
    const GraphNodeState& ps = graph.nodeStates()[0];
    // The room for MIDI has to be there once compile returns, at whatever block size.
    EXPECT_GE(ps.midi.capacity(), 8192u);
    ASSERT_EQ(ps.inputs.size(), 1u);
    ASSERT_EQ(ps.inputs[0].size(), 2u);
    ASSERT_EQ(ps.outputs.size(), 1u);
    ASSERT_EQ(ps.preFaderOutputs.size(), 1u);
    // Each channel has room for the largest block (32 frames) of its own.
    EXPECT_GE(ps.inputs[0][1] - ps.inputs[0][0], 32);
    // Subtracting pointers is meaningful only within one array, so this check relies on inputs and
    // outputs sharing a block of memory, with the first output channel behind the last input
    // channel.
    EXPECT_GE(ps.outputs[0][0] - ps.inputs[0][1], 32);
    EXPECT_NE(ps.meter, nullptr);
    EXPECT_EQ(ps.meter->load(), 0.0);

    EXPECT_EQ(graph.nodes()[1].slot, "synth");
    // Maps each slot name to the index of its node; buses do not appear in it.
    EXPECT_EQ(graph.slots(), (std::map<std::string, std::size_t>{{"fx", 0}, {"synth", 1}}));
    EXPECT_EQ(graph.nodeStates()[2].inputs[0].size(), 5u);
    EXPECT_EQ(graph.nodeStates()[2].outputs[0].size(), 5u);
    EXPECT_EQ(graph.nodes()[2].plugin, nullptr);
    EXPECT_EQ(graph.outputIndex(), 3u);

    AudioGraph lookup = compiled(described, 32);
    EXPECT_EQ(lookup.slot("synth"), &lookup.nodes()[1]);
    EXPECT_EQ(lookup.midiFor("synth"), &lookup.nodeStates()[1].midi);
    EXPECT_EQ(lookup.midiFor("nothing"), nullptr);
    // Lookups go by slot and not by node id: node "p" plays slot "fx", so its id finds nothing.
    EXPECT_EQ(lookup.slot("p"), nullptr);
    EXPECT_EQ(lookup.slot("nothing"), nullptr);
}

TEST_F(GraphCompile, PluginBusesFollowTheDescribedPorts) {
    // Two input buses of 2 and 1 channels, and three output buses of 2, 0 and 4. The empty bus
    // must keep its place, or the bus of 4 channels would move from index 2 to index 1 and
    // connections would reach the wrong port.
    FakePlugin layered{{2, 1}, {2, 0, 4}};
    plugins["layered"] = &layered;
    const AudioGraph graph = compiled(withOut({pluginNode("p", "layered"), pluginNode("q", "zeroChannels")}));
    const GraphNodeState& p = graph.nodeStates()[0];
    ASSERT_EQ(p.inputs.size(), 2u);
    EXPECT_EQ(p.inputs[1].size(), 1u);
    ASSERT_EQ(p.outputs.size(), 3u);
    EXPECT_EQ(p.outputs[1].size(), 0u);
    EXPECT_EQ(p.outputs[2].size(), 4u);
    EXPECT_EQ(graph.nodeStates()[1].inputs.size(), 1u);
    EXPECT_TRUE(graph.nodeStates()[1].inputs[0].empty());
}

TEST_F(GraphCompile, PcmNodesPlayTheFileOrThePipe) {
    // Without a file path the node takes the pipe. A source has no inputs at all, which is
    // different from having one empty input bus.
    const AudioGraph pipe = compiled(withOut({{{"id", "p"}, {"kind", "pcm"}, {"channels", 1}}}));
    EXPECT_TRUE(pipe.usesPcmPipe());
    EXPECT_FALSE(pipe.nodes()[0].playsFile);
    EXPECT_TRUE(pipe.nodeStates()[0].inputs.empty());
    EXPECT_EQ(pipe.nodeStates()[0].outputs[0].size(), 1u);

    const json file = withOut({{{"id", "p"}, {"kind", "pcm"}, {"filePath", wavPath}}});
    // Both graphs stay alive until the end of the test, so different addresses really mean two
    // loaded sources and not one address used twice.
    const AudioGraph first = compiled(file);
    const AudioGraph second = compiled(file);
    EXPECT_FALSE(first.usesPcmPipe());
    EXPECT_TRUE(first.nodes()[0].playsFile);
    ASSERT_NE(first.nodes()[0].source, nullptr);
    EXPECT_EQ(first.nodes()[0].source->frames(), 2u);
    // The cache lives for one call: a second compile loads the file again.
    EXPECT_NE(first.nodes()[0].source, second.nodes()[0].source);

    AudioGraph missing;
    std::string error;
    std::string loaderError;
    const std::string absent = dir / "absent.wav";
    EXPECT_FALSE(compile(missing, withOut({{{"id", "p"}, {"kind", "pcm"}, {"filePath", absent}}}), error));
    // Loads the absent file directly to learn the loader's text, which compile must pass on
    // unchanged.
    OfflineAudioSource().load(absent, loaderError);
    EXPECT_FALSE(loaderError.empty());
    EXPECT_EQ(error, loaderError);
}

TEST_F(GraphCompile, MemoryAccountChargesChannelsAndLanesPerFrameAndEveryAutomationPoint) {
    // A stereo plug-in with 128 lanes costs 8 x 4 + 24 x 128 = 3104 bytes per
    // frame: 172960 frames fit in 512 MiB, 172961 do not.
    json node = pluginNode("p", "fx");
    for (int i = 0; i < 128; ++i) node["automation"].push_back(lane(i, json::array()));
    // The plug-in is itself the output. An added "out" bus would need buffers of its own and upset
    // the sums.
    const json description = graphOf({node}, json::array(), "p");
    AudioGraph graph;
    std::string error;
    // 512 MiB are 536870912 bytes. 172960 frames of 3104 bytes take 536867840 and leave 3072, so
    // one more frame, at 3104 bytes, no longer fits.
    EXPECT_FALSE(compile(graph, description, error, 172961));
    EXPECT_EQ(error, "audio graph memory budget exceeded");
    EXPECT_TRUE(compile(graph, description, error, 172960)) << error;

    // The 3072 bytes left over hold 192 automation points of 16 bytes.
    for (const int points : {192, 193}) {
        SCOPED_TRACE(std::to_string(points) + " points");
        // Copied in each round, so the 193 points of the second do not come on top of the 192 of
        // the first.
        json withPoints = node;
        for (int i = 0; i < points; ++i) withPoints["automation"][0]["points"].push_back(point(i, 0.5));
        AudioGraph pointed;
        // Empties the text left by the previous round before it is compared with an empty one.
        error.clear();
        EXPECT_EQ(compile(pointed, graphOf({withPoints}, json::array(), "p"), error, 172960), points == 192);
        EXPECT_EQ(error, points == 192 ? "" : "audio graph memory budget exceeded");
    }
}

TEST_F(GraphCompile, DelayLinesAreLimitedInTotal) {
    // Each dry connection beside a 960000-sample effect needs a 960000-sample
    // line; sixteen reach the limit exactly.
    fx.setLatency(960000);
    // Sixteen lines of 960000 samples make 15360000 in total, the most that is accepted; the
    // seventeenth goes over it.
    for (const int dry : {16, 17}) {
        SCOPED_TRACE(dry);
        json graph = withOut({busNode("s"), pluginNode("f", "fx")}, {connection("f", "out")});
        // The connections are identical, yet each needs a delay line of its own, so repeating one
        // is enough to raise the total.
        for (int i = 0; i < dry; ++i) graph["connections"].push_back(connection("s", "out"));
        AudioGraph compiledGraph;
        std::string error;
        EXPECT_EQ(compile(compiledGraph, graph, error), dry == 16);
        EXPECT_EQ(error, dry == 16 ? "" : "delay memory budget exceeded");
    }
}

TEST_F(GraphCompile, OrderPutsSourcesFirstAndReleasesEachNodeWithItsLastFeed) {
    const AudioGraph abc = compiled(graphOf({busNode("A"), busNode("B"), busNode("C")},
                                            {connection("C", "A"), connection("B", "A")}, "A"));
    // B and C have no feeds and come first, in the order of their nodes although C's connection is
    // listed before B's. A is node 0 but must wait for both.
    EXPECT_EQ(abc.order(), (std::vector<std::size_t>{1, 2, 0}));

    // D is fed twice by B and released by the second connection; E waits for
    // both C and D; an isolated node is still ordered.
    const AudioGraph chain = compiled(graphOf(
        {busNode("A"), busNode("B"), busNode("C"), busNode("D"), busNode("E"), busNode("lone")},
        {connection("A", "B"), connection("A", "C"), connection("B", "D"), connection("C", "E"),
         connection("B", "D", 1, 1), connection("D", "E")},
        "E"));
    // A and "lone" are ready at the start. A releases B and C, B releases D, and E follows once C
    // and D are both done. If D were released by the first of its two connections from B, it could
    // be queued twice.
    EXPECT_EQ(chain.order(), (std::vector<std::size_t>{0, 5, 1, 2, 3, 4}));
}

// A node waits for each distinct node feeding it once; its level is the
// longest chain of connections leading to it.
TEST_F(GraphCompile, TheScheduleWaitsForEveryFeedOnceAndKnowsEachLevel) {
    const AudioGraph chain = compiled(graphOf(
        {busNode("A"), busNode("B"), busNode("C"), busNode("D"), busNode("E"), busNode("lone")},
        {connection("A", "B"), connection("A", "C"), connection("B", "D"), connection("C", "E"),
         connection("B", "D", 1, 1), connection("D", "E")},
        "E"));
    const GraphSchedule& schedule = chain.schedule();
    // The feeds of all nodes lie in one flat list, and node n owns the stretch from waitStart[n]
    // up to waitStart[n + 1]. The start list therefore needs one entry more than there are nodes,
    // or the last node would have no end.
    const auto waitsOf = [&schedule](std::size_t n) {
        return std::vector<std::size_t>(schedule.waits.begin() + static_cast<std::ptrdiff_t>(schedule.waitStart[n]),
                                        schedule.waits.begin() + static_cast<std::ptrdiff_t>(schedule.waitStart[n + 1]));
    };
    // D lists B once although two connections join them; counting B twice would leave D waiting
    // for a second completion that does not come.
    const std::vector<std::vector<std::size_t>> expected{{}, {0}, {0}, {1}, {2, 3}, {}};
    for (std::size_t n = 0; n < expected.size(); ++n) EXPECT_EQ(waitsOf(n), expected[n]) << n;
    // E is at level 3 by way of A, B and D, although the way through C has only two connections.
    EXPECT_EQ(schedule.level, (std::vector<std::size_t>{0, 1, 1, 2, 3, 0}));
}

TEST_F(GraphCompile, LatencyIsAlignedWithDelayLinesAndTransportOffsets) {
    // S feeds effect F (latency 64) and bus B directly; F feeds B; B feeds
    // effect G and instrument I, both feeding the output.
    fx.setLatency(64);
    synth.setLatency(5);
    json graph = withOut({busNode("S"), pluginNode("F", "fx"), busNode("B"), pluginNode("G", "fx2"),
                          pluginNode("I", "synth")},
                         {connection("S", "F"), connection("S", "B"), connection("F", "B"),
                          connection("B", "G"), connection("B", "I"), connection("G", "out"),
                          connection("I", "out")});
    const AudioGraph g = compiled(graph);
    EXPECT_EQ(g.edges()[0].delayLength, 0u);      // S->F
    EXPECT_EQ(g.edges()[1].delayLength, 64u);     // S->B waits for F
    EXPECT_EQ(g.edges()[2].delayLength, 0u);      // F->B
    EXPECT_EQ(g.edges()[5].delayLength, 5u);      // G->out: 64 + 0 waits for I
    EXPECT_EQ(g.edges()[6].delayLength, 0u);      // I->out: 64 + 5, the latest
    ASSERT_EQ(g.edgeStates().size(), g.edges().size());
    for (std::size_t e = 0; e < g.edges().size(); ++e) {
        // The buffer that holds the delayed sound must be as long as the delay computed for its
        // edge, including no buffer space where there is no delay.
        EXPECT_EQ(g.edgeStates()[e].delay.size(), g.edges()[e].delayLength) << "edge " << e;
    }
    EXPECT_EQ(g.nodes()[1].transportOffset, 0);   // F is fed at transport time
    EXPECT_EQ(g.nodes()[3].transportOffset, 64);  // G hears B's 64 samples late
    EXPECT_EQ(g.nodes()[4].transportOffset, 0);   // instruments follow MIDI, not audio
    EXPECT_EQ(g.nodes()[2].transportOffset, 0);   // buses have no plug-in
    EXPECT_EQ(g.outputLatency(), 69);
}

// Sends one node into the output bus and reads its latency and tail there, since the bus adds
// neither.
TEST_F(GraphCompile, OwnLatencyAndTailByKind) {
    constexpr std::uint64_t largest32 = 4294967295u;
    struct Case {
        const char* name;
        json node;
        std::int32_t latency;
        std::uint64_t tail;
        bool instrument;
        std::int64_t outputLatency;
        std::int64_t outputTail;
    };
    json bypassed = pluginNode("n", "fx");
    bypassed["bypass"] = true;
    // At 48000 Hz the pipe's 2400 frames are 50 ms, the minimum tail of 96000 is 2 seconds and the
    // cap of 1440000 is 30 seconds. An instrument with a tail of 100 is raised to 96000, one with
    // 200000 keeps it. A bypassed effect contributes neither latency nor tail. The largest 64-bit
    // tail would turn negative if it were converted to a signed number before being capped.
    const std::vector<Case> cases = {
        {"pcm from the pipe", {{"id", "n"}, {"kind", "pcm"}}, 0, 0, false, 2400, 96000},
        {"pcm from a file", {{"id", "n"}, {"kind", "pcm"}, {"filePath", "FILE"}}, 0, 0, false, 0, 96000},
        {"effect", pluginNode("n", "fx"), 64, 100, false, 64, 100},
        {"bypassed effect", bypassed, 64, 100, false, 0, 0},
        {"instrument with a short tail", pluginNode("n", "fx"), 0, 100, true, 0, 96000},
        {"instrument with a long tail", pluginNode("n", "fx"), 0, 200000, true, 0, 200000},
        {"largest 32-bit tail", pluginNode("n", "fx"), 0, largest32, false, 0, 1440000},
        {"largest 64-bit tail", pluginNode("n", "fx"), 0, std::numeric_limits<std::uint64_t>::max(), false, 0,
         1440000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fx.setLatency(c.latency);
        fx.tail = c.tail;
        fx.instrument = c.instrument;
        json node = c.node;
        // A row that plays a file gets the path of the fixture's WAV, which exists for the length
        // of the test.
        if (node.contains("filePath")) node["filePath"] = wavPath;
        json graph = withOut({node}, {connection("n", "out")});
        const AudioGraph g = compiled(graph);
        EXPECT_EQ(g.outputLatency(), c.outputLatency);
        EXPECT_EQ(g.outputTail(), c.outputTail);
    }
}

TEST_F(GraphCompile, TailsAddAlongAPathUpToTheCap) {
    // The same fakes serve both graphs: the first sum, 2000000, is cut to 1440000, and with 5 for
    // the second effect the sum 1000005 stays below the cap and comes through exactly.
    fx.tail = 1000000;
    fx2.tail = 1000000;
    const AudioGraph g = compiled(withOut({pluginNode("a", "fx"), pluginNode("b", "fx2")},
                                          {connection("a", "b"), connection("b", "out")}));
    EXPECT_EQ(g.outputTail(), 1440000);
    fx2.tail = 5;
    EXPECT_EQ(compiled(withOut({pluginNode("a", "fx"), pluginNode("b", "fx2")},
                               {connection("a", "b"), connection("b", "out")}))
                  .outputTail(),
              1000005);
}

TEST_F(GraphCompile, SoloKeepsTheSourcesAndDestinationsOfSoloedNodes) {
    struct Case {
        const char* name;
        std::vector<const char*> soloed;
        // One flag per node, in the order in which the nodes are created below.
        std::vector<bool> audible;  // T1, T2, B, O, side
    };
    // Soloing T1 keeps B and O audible because its sound passes through them, but silences T2,
    // which merely shares the bus. Soloing B keeps both tracks, as they feed it. "side" leads to O
    // as well, yet it is neither a source nor a destination of a soloed node other than when it is
    // soloed itself.
    const std::vector<Case> cases = {
        {"none", {}, {true, true, true, true, true}},
        {"a track", {"T1"}, {true, false, true, true, false}},
        {"the bus", {"B"}, {true, true, true, true, false}},
        {"two tracks", {"T1", "side"}, {true, false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json nodes = {busNode("T1"), busNode("T2"), busNode("B"), busNode("O"), busNode("side")};
        // The flag goes into the JSON before compile, which derives from it and the connections
        // who is audible.
        for (json& node : nodes) {
            for (const char* id : c.soloed) {
                if (node["id"] == id) node["solo"] = true;
            }
        }
        const AudioGraph g = compiled(graphOf(nodes,
                                              {connection("T1", "B"), connection("T2", "B"),
                                               connection("B", "O"), connection("side", "O")},
                                              "O"));
        EXPECT_EQ(g.anySolo(), !c.soloed.empty());
        for (std::size_t n = 0; n < c.audible.size(); ++n) {
            EXPECT_EQ(g.nodes()[n].audible, c.audible[n]) << g.nodes()[n].id;
        }
    }
}

// Uses channel 1 on each connection, so a rewrite to channel 0 is visible. Without the adapters,
// channel 1 of the mono bus would be refused as out of range.
TEST_F(GraphCompile, ChannelAdaptersRewriteOnlyWhereTheBusIsMono) {
    json toMono = connection("st", "m", 1, 1);
    toMono["stereoToMono"] = true;
    toMono["gain"] = 0.8;
    json toStereo = toMono;
    // A copy that differs from the first connection only in its destination; any difference in the
    // result comes from the width of the bus.
    toStereo["to"] = "st2";
    json fromMono = connection("m", "st2", 1, 1);
    fromMono["monoToStereo"] = true;
    json fromStereo = connection("st", "st2", 1, 1);
    fromStereo["monoToStereo"] = true;
    fromStereo["preFader"] = true;
    const AudioGraph g = compiled(graphOf({busNode("st"), busNode("m", 1), busNode("st2")},
                                          {toMono, toStereo, fromMono, fromStereo}, "st2"));
    EXPECT_EQ(g.edges()[0].toChannel, 0u);
    // Halving a float is exact in binary, so 0.8 becomes exactly 0.4f and needs no tolerance. Both
    // stereo channels add up in the one mono channel, and halving each keeps the sum at the level
    // of the original.
    EXPECT_EQ(g.edges()[0].gain, 0.4f);
    EXPECT_EQ(g.edges()[1].toChannel, 1u);
    EXPECT_EQ(g.edges()[1].gain, 0.8f);
    EXPECT_EQ(g.edges()[2].fromChannel, 0u);
    // The source is stereo, so monoToStereo changes nothing and the connection still reads channel
    // 1.
    EXPECT_EQ(g.edges()[3].fromChannel, 1u);
    EXPECT_FALSE(g.edges()[2].preFader);
    EXPECT_TRUE(g.edges()[3].preFader);
}

}  // namespace
}  // namespace vell

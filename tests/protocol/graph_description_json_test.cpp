/*
 * Feeds JSON graphs to readGraphDescription and checks the plain description that comes back. The
 * first test reads one valid graph and follows each loosely typed value to the field it ends up
 * in. The second gives broken graphs and checks the fault together with what was read before it,
 * since compiling goes on from that partial result. Node names turn into indexes into the node
 * list, which is why connections and the output are compared with numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "protocol/graph_description_json.h"

namespace vell {
namespace {

using nlohmann::json;
using Kind = GraphNodeDescription::Kind;

TEST(GraphDescriptionJson, ReadsEveryValueAsCompilingUsesIt) {
    const json graph = {
        {"nodes",
         {{{"id", "synth"}, {"kind", "plugin"}, {"gain", 0.5}, {"pan", -0.25}, {"solo", true},
           {"automation", {{{"id", 4294967301ull}, {"points", {{{"seconds", 0}, {"value", 0.75}}}}}}}},
          {{"id", "wide"}, {"kind", "bus"}, {"channels", 3.7}, {"mute", true}},
          {{"id", "clip"}, {"kind", "pcm"}, {"channels", 1}, {"filePath", "/a.wav"}}}},
        {"connections",
         {{{"from", "synth"}, {"to", "wide"}, {"fromBus", -1}, {"toChannel", 1.9}, {"gain", "loud"},
           {"preFader", true}}}},
        {"output", "wide"}};
    const GraphDescription description = readGraphDescription(graph);
    // The fault is dereferenced only when this assertion fails, which is when it holds a value.
    // The checks below index into the lists, so they need the sizes asserted first.
    ASSERT_FALSE(description.fault) << description.fault->message;
    ASSERT_EQ(description.nodes.size(), 3u);

    const GraphNodeDescription& synth = description.nodes[0];
    EXPECT_EQ(synth.kind, Kind::plugin);
    EXPECT_EQ(synth.slot, "synth");  // the id, when no slot is given
    // 0.5 and -0.25 have exact float forms, so the narrowing from JSON's double loses nothing and
    // plain equality holds.
    EXPECT_EQ(synth.gain, 0.5f);
    EXPECT_EQ(synth.pan, -0.25f);
    EXPECT_TRUE(synth.solo);
    ASSERT_EQ(synth.automation.size(), 1u);
    // 4294967301 is 2^32 + 5, so dropping the high half leaves 5.
    EXPECT_EQ(synth.automation[0].parameterId, 5u);  // the low 32 bits
    EXPECT_EQ(synth.automation[0].points[0].value, 0.75);
    EXPECT_EQ(synth.item, "node 0 \"synth\"");

    const GraphNodeDescription& wide = description.nodes[1];
    EXPECT_EQ(wide.kind, Kind::bus);
    EXPECT_EQ(wide.channels, 3u);  // a fraction is dropped
    EXPECT_TRUE(wide.mute);
    // A node without a file path leaves the member empty, which differs from holding an empty
    // text.
    EXPECT_FALSE(wide.filePath);

    const GraphNodeDescription& clip = description.nodes[2];
    EXPECT_EQ(clip.kind, Kind::pcm);
    EXPECT_EQ(clip.channels, 1u);
    EXPECT_EQ(clip.filePath, "/a.wav");
    EXPECT_EQ(clip.fileItem, "file \"/a.wav\"");

    ASSERT_EQ(description.connections.size(), 1u);
    const GraphConnectionDescription& connection = description.connections[0];
    EXPECT_EQ(connection.from, 0u);
    EXPECT_EQ(connection.to, 1u);
    // Out of every range rather than wrapped or undefined.
    EXPECT_EQ(connection.fromBus, std::numeric_limits<std::size_t>::max());
    // 1.9 is cut to 1, not rounded to 2.
    EXPECT_EQ(connection.toChannel, 1u);
    // The text "loud" does not fault the read; it becomes NaN. NaN is unequal even to itself, so
    // EXPECT_EQ could not test for it.
    EXPECT_TRUE(std::isnan(connection.gain));
    EXPECT_TRUE(connection.preFader);
    // The output named "wide" is stored as its position in the node list.
    EXPECT_EQ(description.output, 1u);
}

// Where reading stops decides what compiling still checks before it reports
// the fault: nothing more of the faulted node, or that node's plug-in, file
// and the automation read up to the fault.
TEST(GraphDescriptionJson, AFaultRecordsWhereReadingStopped) {
    const json point = {{"seconds", 0}, {"value", 0.5}};
    const json goodLane = {{"id", 1}, {"points", {point, {{"seconds", 1}, {"value", 0.5}}}}};
    // All three points lie at second 0, unlike those of goodLane, which move forward in time.
    const json badPoints = {{"id", 2}, {"points", {point, point, point}}};
    json manyLanes = json::array();
    // 129 lanes are over the accepted number. Each lane is good by itself, so only the count can
    // be at fault.
    for (int i = 0; i < 129; ++i) manyLanes.push_back(goodLane);
    const json bus = {{"id", "b"}, {"kind", "bus"}};
    const json source = {{"id", "s"}, {"kind", "pcm"}, {"filePath", "/a.wav"}};
    json secondSource = source;
    // With its own id the second source cannot be taken for a duplicate of the first node.
    secondSource["id"] = "t";
    struct Case {
        const char* name;
        json nodes;
        const char* message;
        // Counts the faulted node too when inLastNode is set: the second source gives 2 and true,
        // the unknown kind after a good bus gives 1 and false.
        std::size_t nodesRead;
        bool inLastNode;
        // Storage charged for automation points up to the fault. goodLane has 2 points and
        // badPoints 3, so a bad point in the latter is reported with 5 points charged, while a
        // lane that is not an object adds nothing to the 2 before it. Too many lanes are refused
        // before any is charged, hence 0.
        std::uint64_t laneBytes;
    };
    const auto plugin = [](json automation) {
        return json{{"id", "p"}, {"kind", "plugin"}, {"automation", std::move(automation)}};
    };
    const Case cases[] = {
        {"a node that is not an object", {bus, 3}, "invalid node", 1, false, 0},
        {"an unknown kind", {bus, {{"id", "x"}, {"kind", "mixer"}}}, "unknown node kind", 1, false, 0},
        {"a second source, after its file is loaded", {source, secondSource},
         "only one SoundFont source is supported", 2, true, 0},
        {"too many lanes, after the plug-in is found", {plugin(manyLanes)}, "too many automation lanes", 1,
         true, 0},
        {"a bad lane, after the lanes before it are charged", {plugin({goodLane, 5})}, "invalid automation", 1,
         true, 2 * sizeof(AutomationPoint)},
        {"a bad point, after its own lane is charged", {plugin({goodLane, badPoints})},
         "invalid automation point", 1, true, 5 * sizeof(AutomationPoint)},
        {"lanes on a bus", {{{"id", "b"}, {"kind", "bus"}, {"automation", {goodLane}}}},
         "automation requires a plugin node", 1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases have no node "b" for the output to name. Their node fault is still the one
        // expected, so nodes must be read before the output is resolved.
        const GraphDescription description =
            readGraphDescription({{"nodes", c.nodes}, {"connections", json::array()}, {"output", "b"}});
        ASSERT_TRUE(description.fault);
        EXPECT_EQ(description.fault->message, c.message);
        EXPECT_EQ(description.nodes.size(), c.nodesRead);
        EXPECT_EQ(description.fault->inLastNode, c.inLastNode);
        EXPECT_EQ(description.fault->laneBytes, c.laneBytes);
        EXPECT_FALSE(description.fault->wholeDescription);
        EXPECT_TRUE(description.connections.empty());
    }

    // With no nodes and no output there is no single item to blame, so the fault covers the whole
    // description.
    const GraphDescription whole = readGraphDescription({{"nodes", json::array()}, {"connections", json::array()}});
    ASSERT_TRUE(whole.fault);
    EXPECT_TRUE(whole.fault->wholeDescription);
    EXPECT_EQ(whole.fault->message, "invalid audio graph");

    // The first connection loops from b to itself and is still kept by reading; only the unknown
    // name in the second one stops it.
    const GraphDescription connection = readGraphDescription(
        {{"nodes", {bus}}, {"connections", {{{"from", "b"}, {"to", "b"}}, {{"from", "b"}, {"to", "nobody"}}}},
         {"output", "b"}});
    ASSERT_TRUE(connection.fault);
    EXPECT_EQ(connection.fault->message, "connection endpoint missing");
    EXPECT_EQ(connection.connections.size(), 1u);  // compiling checks its ports first
}

}  // namespace
}  // namespace vell

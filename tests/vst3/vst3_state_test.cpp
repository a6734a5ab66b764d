#include <gtest/gtest.h>

#include "core/transport_state.h"
#include "protocol/plugin_description_json.h"
#include "test_instance.h"

namespace vell::test {
namespace {

using namespace tp::param;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes withLength(std::uint32_t length, std::string_view rest) {
    Bytes blob = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    const Bytes tail = bytes(rest);
    blob.insert(blob.end(), tail.begin(), tail.end());
    return blob;
}

tp::BlobParts partsOf(PluginInstance& plugin) {
    Bytes blob;
    std::string error;
    tp::BlobParts parts;
    EXPECT_TRUE(plugin.getState(blob, error)) << error;
    EXPECT_TRUE(tp::splitBlob(blob, parts));
    return parts;
}

// The effect's component takes configuration lines; its controller keeps
// the bytes it is given and reports how often each half was restored.
TEST(Vst3SetState, SplitsTheBlobAtItsLengthField) {
    // Sixteen bytes whose last one matters: fifteen would read latency 1234567.
    const std::string component = "latency=12345678";
    ASSERT_EQ(component.size(), 16u);
    struct Case {
        Bytes blob;
        std::uint32_t latency;
        std::string controllerText;
        const char* controllerRestores;
    };
    const Case cases[] = {
        // Empty component state: the class's defaults; no controller part, no controller setState.
        {Bytes{0, 0, 0, 0}, 0, "", "0"},
        {withLength(16, component), 12345678, "", "0"},
        {withLength(16, component + "hello"), 12345678, "hello", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.blob.begin(), c.blob.end()));
        auto plugin = createInstance(tp::kEffect, {{"latency", "99"}});
        ASSERT_NE(plugin, nullptr);
        std::string error;
        ASSERT_TRUE(plugin->setState(c.blob, error)) << error;
        EXPECT_EQ(plugin->latencySamples(), static_cast<std::int32_t>(c.latency));
        const tp::BlobParts parts = partsOf(*plugin);
        EXPECT_EQ(tp::leadingText(parts.controller), c.controllerText);
        const auto report = tp::parseReport(parts.controller);
        // Once for the configuration, once for this blob.
        EXPECT_EQ(report.at("componentStates"), "2");
        EXPECT_EQ(report.at("states"), c.controllerRestores);
    }
}

TEST(Vst3SetState, RefusesBrokenBlobsAndLeavesThePluginAsItWas) {
    struct Case {
        Bytes blob;
        std::string error;
        const char* componentStates;
    };
    const Case cases[] = {
        {{}, "state blob too short", "1"},
        {{16, 0, 0}, "state blob too short", "1"},
        {withLength(16, "latency=1234567"), "state blob is truncated", "1"},
        {withLength(0xFFFFFFFF, "latency=1"), "state blob is truncated", "1"},
        // The component's refusal stops everything: the controller never sees the bytes.
        {tp::configBlob({{"refuseState", "1"}}), "IComponent::setState failed", "1"},
        {tp::configBlob({{"nonsense", "1"}}), "IComponent::setState failed", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto plugin = createInstance(tp::kEffect, {{"latency", "99"}});
        ASSERT_NE(plugin, nullptr);
        std::string error;
        EXPECT_FALSE(plugin->setState(c.blob, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(plugin->latencySamples(), 99);
        EXPECT_EQ(tp::parseReport(partsOf(*plugin).controller).at("componentStates"), c.componentStates);
    }
}

TEST(Vst3GetState, WritesTheLengthTheComponentPartThenTheControllerPart) {
    auto plugin = createInstance(tp::kQuirkStateless, {{"latency", "7"}});
    ASSERT_NE(plugin, nullptr);
    Bytes blob;
    std::string error;
    ASSERT_TRUE(plugin->getState(blob, error)) << error;
    // This controller writes nothing: the blob is the length and the component part.
    tp::BlobParts parts;
    ASSERT_TRUE(tp::splitBlob(blob, parts));
    EXPECT_TRUE(parts.component.starts_with("latency=7\n")) << parts.component;
    EXPECT_EQ(blob.size(), 4 + parts.component.size());

    auto restored = createInstance(tp::kEffect, {{"latency", "3"}});
    ASSERT_NE(restored, nullptr);
    ASSERT_TRUE(restored->setState(tp::stateBlob("latency=5\n", "kept by the controller"), error));
    ASSERT_TRUE(restored->getState(blob, error)) << error;
    ASSERT_TRUE(tp::splitBlob(blob, parts));
    EXPECT_TRUE(parts.component.starts_with("latency=5\n")) << parts.component;
    EXPECT_EQ(tp::leadingText(parts.controller), "kept by the controller");
    EXPECT_EQ(tp::parseReport(parts.controller).at("states"), "1");
}

TEST(Vst3GetState, ClearsDirtyOnlyWhenItSucceeds) {
    auto plugin = activeInstance(tp::kEffect, {{"failGetState", "1"}});
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setParameter(kGain, 0.75));
    Bytes blob = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(plugin->getState(blob, error));
    EXPECT_EQ(error, "IComponent::getState failed");
    EXPECT_EQ(blob, (Bytes{1, 2, 3}));
    EXPECT_EQ(pluginChangesToJson(plugin->pollChanges()).at("dirty"), true);

    ASSERT_TRUE(plugin->setState(tp::configBlob({{"failGetState", "0"}}), error)) << error;
    EXPECT_EQ(pluginChangesToJson(plugin->pollChanges()).at("dirty"), true);
    ASSERT_TRUE(plugin->getState(blob, error)) << error;
    EXPECT_EQ(pluginChangesToJson(plugin->pollChanges()).at("dirty"), false);
}

// Plug-ins may ignore parameter changes in a block without samples, so the
// edits no live block delivered reach the processor in one frame of silence,
// whether it is running, stopped or was never started.
TEST(Vst3GetState, DeliversPendingEditsInABlockOfSilenceBeforeSaving) {
    enum class Start { running, stopped, never };
    const std::pair<Start, const char*> cases[] = {
        {Start::running, "running"}, {Start::stopped, "stopped"}, {Start::never, "never started"}};
    for (const auto& [start, label] : cases) {
        SCOPED_TRACE(label);
        auto plugin = start == Start::never ? createInstance(tp::kRecorder) : activeInstance(tp::kRecorder);
        ASSERT_NE(plugin, nullptr);
        if (start == Start::stopped) plugin->deactivate();
        ASSERT_TRUE(plugin->setParameter(kInput, 0.8));
        Bytes blob;
        std::string error;
        ASSERT_TRUE(plugin->getState(blob, error)) << error;
        EXPECT_FALSE(plugin->hasPendingProcessing());
        tp::BlobParts parts;
        ASSERT_TRUE(tp::splitBlob(blob, parts));
        EXPECT_NE(tp::leadingText(parts.component).find("param.30=0.8\n"), std::string::npos) << parts.component;
        tp::Recording recording;
        ASSERT_TRUE(tp::parseRecording(parts.component, recording, error)) << error;
        ASSERT_EQ(recording.blocks.size(), 1u);
        EXPECT_EQ(recording.blocks[0].numSamples, 1);
        ASSERT_EQ(recording.points.size(), 1u);
        EXPECT_EQ(recording.points[0].id, kInput);
        EXPECT_EQ(recording.points[0].value, 0.8);
        // Nothing pending: no further block.
        EXPECT_EQ(recordingOf(*plugin).blocks.size(), 1u);
        // A processor started for the edits is stopped again.
        std::vector<float> left(64), right(64);
        EXPECT_EQ(plugin->processBlock({}, left.data(), right.data(), 64), start == Start::running);
    }
}

TEST(Vst3GetState, KeepsTheEditsAndFailsWhenAStoppedProcessorCannotStart) {
    auto plugin = createInstance(tp::kRecorder, {{"failActivate", "1"}});
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setParameter(kInput, 0.8));
    Bytes blob = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(plugin->getState(blob, error));
    EXPECT_EQ(error, "pending edits could not reach the processor: setActive(true) failed");
    EXPECT_EQ(blob, (Bytes{1, 2, 3}));
    EXPECT_TRUE(plugin->hasPendingProcessing());
    EXPECT_EQ(pluginChangesToJson(plugin->pollChanges()).at("dirty"), true);

    // Once it can start, the kept edit is what it saves.
    ASSERT_TRUE(plugin->setState(tp::configBlob({{"failActivate", "0"}, {"record", "1"}}), error)) << error;
    ASSERT_TRUE(plugin->getState(blob, error)) << error;
    tp::BlobParts parts;
    ASSERT_TRUE(tp::splitBlob(blob, parts));
    EXPECT_NE(tp::leadingText(parts.component).find("param.30=0.8\n"), std::string::npos) << parts.component;
}

TEST(Vst3SetState, DropsFeedbackThatTheRestoredStateReplaces) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    std::vector<float> left(64), right(64);
    const PortList ports = {{left.data(), right.data()}};
    ASSERT_TRUE(plugin->processAudio({}, std::vector<ParameterPoint>{{kInput, 0.6, 0}}, TransportState{}, ports, ports, 64));
    std::string error;
    ASSERT_TRUE(plugin->setState(tp::configBlob({{"param.30", "0.125"}}), error)) << error;
    plugin->pollChanges();
    EXPECT_EQ(describedValue(*plugin, kInput), 0.125);
}

}  // namespace
}  // namespace vell::test

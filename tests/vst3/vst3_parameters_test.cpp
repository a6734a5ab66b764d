#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>

#include "core/transport_state.h"
#include "test_instance.h"

namespace vell::test {
namespace {

using namespace tp::param;
using nlohmann::json;

constexpr int kFrames = 64;

bool processOneBlock(PluginInstance& plugin) {
    std::vector<float> left(kFrames), right(kFrames);
    const PortList ports = {{left.data(), right.data()}};
    return plugin.processAudio({}, {}, TransportState{}, ports, ports, kFrames);
}

// Makes the recorder's controller call its component handler.
bool command(PluginInstance& plugin, tp::Command which, std::uint32_t argument = 0) {
    const bool accepted = plugin.setParameter(kCommand, tp::commandValue(which, argument));
    // The controller acts on a change of value only; back to none for the next.
    EXPECT_TRUE(processOneBlock(plugin));
    plugin.setParameter(kCommand, 0);
    EXPECT_TRUE(processOneBlock(plugin));
    return accepted;
}

TEST(Vst3SetParameter, AcceptsFiniteValuesFromZeroToOneOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        bool accepted;
    };
    const Case cases[] = {{1.0, true},        {1.0000001, false}, {-0.1, false}, {nan, false},
                          {-0.0, true},       {infinity, false},  {0.0, true},   {0.5, true},
                          {-infinity, false}, {std::nextafter(0.0, -1.0), false}};
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(plugin->setParameter(kInput, 0.25));
        EXPECT_EQ(plugin->setParameter(kInput, c.value), c.accepted);
        EXPECT_EQ(describedValue(*plugin, kInput), c.accepted ? c.value : 0.25);
    }
}

TEST(Vst3SetParameter, RefusesReadOnlyAndUnknownParametersAndPluginsWithoutController) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    EXPECT_FALSE(plugin->setParameter(kReadOnly, 0.5));
    EXPECT_FALSE(plugin->setParameter(kEcho, 0.5));
    EXPECT_FALSE(plugin->setParameter(999, 0.5));
    EXPECT_EQ(describedValue(*plugin, kReadOnly), 0.25);
    EXPECT_EQ(plugin->pollChanges(), (json{{"dirty", false}, {"openEditor", false}}));
    ASSERT_TRUE(processOneBlock(*plugin));
    EXPECT_TRUE(pointsOf(recordingOf(*plugin), 0).empty());

    auto bare = activeInstance(tp::kQuirkNoController);
    ASSERT_NE(bare, nullptr);
    EXPECT_FALSE(bare->setParameter(kGain, 0.5));
}

TEST(Vst3SetParameter, ReachesTheProcessorAtTheStartOfTheNextBlock) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setParameter(kInput, 0.7));
    EXPECT_TRUE(plugin->hasPendingProcessing());
    EXPECT_EQ(plugin->pollChanges().at("dirty"), true);
    ASSERT_TRUE(processOneBlock(*plugin));
    EXPECT_FALSE(plugin->hasPendingProcessing());
    const tp::Recording recording = recordingOf(*plugin);
    ASSERT_EQ(recording.points.size(), 1u);
    EXPECT_EQ(recording.points[0].id, kInput);
    EXPECT_EQ(recording.points[0].sampleOffset, 0);
    EXPECT_EQ(recording.points[0].value, 0.7);
}

TEST(Vst3PollChanges, ReportsAnEditorRequestOnceAndDirtinessUntilSaved) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->pollChanges(), (json{{"dirty", false}, {"openEditor", false}}));
    ASSERT_TRUE(command(*plugin, tp::Command::kOpenEditor));
    EXPECT_EQ(plugin->pollChanges(), (json{{"dirty", true}, {"openEditor", true}}));
    EXPECT_EQ(plugin->pollChanges(), (json{{"dirty", true}, {"openEditor", false}}));
    std::vector<std::uint8_t> blob;
    std::string error;
    ASSERT_TRUE(plugin->getState(blob, error)) << error;
    EXPECT_EQ(plugin->pollChanges(), (json{{"dirty", false}, {"openEditor", false}}));
    // Restoring a state leaves the flag as it is.
    ASSERT_TRUE(plugin->setParameter(kInput, 0.1));
    ASSERT_TRUE(plugin->setState(blob, error)) << error;
    EXPECT_EQ(plugin->pollChanges().at("dirty"), true);
}

TEST(Vst3RestartFlags, AccumulateUntilTakenOnce) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->takeRestartFlags(), 0);
    ASSERT_TRUE(command(*plugin, tp::Command::kRestart, 1));
    ASSERT_TRUE(command(*plugin, tp::Command::kRestart, 4));
    // Every edit has been processed: only the flags are still waiting.
    EXPECT_TRUE(plugin->hasPendingProcessing());
    EXPECT_EQ(plugin->takeRestartFlags(), 5);
    EXPECT_FALSE(plugin->hasPendingProcessing());
    EXPECT_EQ(plugin->takeRestartFlags(), 0);

    // The effect asks for a restart when its latency parameter changes.
    auto effect = activeInstance(tp::kEffect);
    ASSERT_NE(effect, nullptr);
    ASSERT_TRUE(effect->setParameter(kLatency, 0.5));
    EXPECT_EQ(effect->takeRestartFlags(), 8);
}

TEST(Vst3EditRing, RefusesTheEditThatFindsItFull) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    // The controller's 4095 edits fill the ring; the edit of the command
    // parameter itself is the 4096th and is refused.
    EXPECT_FALSE(plugin->setParameter(kCommand, tp::commandValue(tp::Command::kEditBurst, 4095)));
    std::map<std::string, std::string> report = controllerReport(*plugin);
    EXPECT_EQ(report["commandAccepted"], "4095");
    EXPECT_EQ(report["commandResult"], "0");
    // That save delivered them to the processor in one frame of silence (the
    // last one wins) and freed the ring.
    tp::Recording recording = recordingOf(*plugin);
    ASSERT_EQ(recording.blocks.size(), 1u);
    EXPECT_EQ(recording.blocks[0].numSamples, 1);
    ASSERT_EQ(recording.points.size(), 1u);
    EXPECT_EQ(recording.points[0].id, kInput);
    EXPECT_EQ(recording.points[0].value, 4094 / 4095.0);
    EXPECT_TRUE(plugin->setParameter(kInput, 0.5));

    // A value outside 0 to 1 from the controller is refused as an argument.
    ASSERT_TRUE(processOneBlock(*plugin));
    plugin->setParameter(kCommand, tp::commandValue(tp::Command::kEditInvalid));
    report = controllerReport(*plugin);
    EXPECT_EQ(report["commandAccepted"], "0");
    EXPECT_EQ(report["commandResult"], "2");
}

// Sixteen empty channel lists.
json noChannels() {
    json channels = json::array();
    for (int channel = 0; channel < 16; ++channel) channels.push_back(json::array());
    return channels;
}

TEST(Vst3Describe, ListsTheEffectsPortsAndParameters) {
    auto plugin = activeInstance(tp::kEffect, {{"latency", "32"}, {"tail", "4294967295"}});
    ASSERT_NE(plugin, nullptr);
    const json expected = json::parse(R"({
        "latencySamples": 32,
        "midiMapping": [[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]],
        "parameters": [
            {"automatable": true, "default": 0.5, "display": "0.0 dB", "id": 100, "isBypass": false,
             "isHidden": false, "isList": false, "isProgramChange": false, "name": "Gain", "readOnly": false,
             "steps": 0, "unit": "", "value": 0.5},
            {"automatable": false, "default": 0.0, "display": "0.0020", "id": 101, "isBypass": false,
             "isHidden": false, "isList": false, "isProgramChange": false, "name": "Latency", "readOnly": false,
             "steps": 16384, "unit": "samples", "units": "samples", "value": 0.001953125},
            {"automatable": true, "default": 0.0, "display": "Off", "id": 102, "isBypass": true,
             "isHidden": false, "isList": false, "isProgramChange": false, "name": "Bypass", "readOnly": false,
             "steps": 1, "unit": "", "value": 0.0}
        ],
        "ports": [
            {"channels": 2, "direction": "input", "index": 0, "name": "Input", "sidechain": false},
            {"channels": 1, "direction": "input", "index": 1, "name": "Side-chain", "sidechain": true},
            {"channels": 2, "direction": "output", "index": 0, "name": "Output", "sidechain": false}
        ],
        "programMapping": [[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]],
        "sampleSize": 32,
        "tailSamples": 4294967295
    })");
    const json description = plugin->describe();
    EXPECT_EQ(description, expected) << description.dump(1);
    // Integers stay integers on the wire.
    EXPECT_TRUE(description.at("tailSamples").is_number_unsigned());
    EXPECT_TRUE(description.at("parameters").at(0).at("value").is_number_float());
}

TEST(Vst3Describe, ReportsEachParametersFlagsDefaultAndCurrentText) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setParameter(kBend, 0.125));
    struct Case {
        std::uint32_t id;
        double defaultValue;
        std::string display;
        bool isProgramChange, isList, isHidden;
    };
    const Case cases[] = {
        {kBend, 0.5, "0.1250", false, false, false},  // the text follows the value, not the default
        {kProgramA, 0.0, "0.0000", true, true, false},
        {kReadOnly, 0.25, "0.2500", false, false, false},
        {kCommand, 0.0, "0.0000", false, false, true},
        {kEcho, 0.0, "", false, false, false},  // the plug-in has no text for it
    };
    const json parameters = plugin->describe().at("parameters");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto found = std::find_if(parameters.begin(), parameters.end(),
                                        [&](const json& p) { return p.at("id") == c.id; });
        ASSERT_NE(found, parameters.end());
        EXPECT_EQ(found->at("default"), c.defaultValue);
        if (c.display.empty()) {
            EXPECT_FALSE(found->contains("display"));
        } else {
            EXPECT_EQ(found->at("display"), c.display);
        }
        EXPECT_EQ(found->at("isProgramChange"), c.isProgramChange);
        EXPECT_EQ(found->at("isList"), c.isList);
        EXPECT_EQ(found->at("isHidden"), c.isHidden);
        EXPECT_EQ(found->at("isBypass"), false);
        EXPECT_FALSE(found->contains("units")) << "no units reported, none made up";
    }
}

TEST(Vst3ParameterText, ConvertsThroughThePluginsOwnFunctionsBothWays) {
    auto plugin = activeInstance(tp::kEffect);
    ASSERT_NE(plugin, nullptr);
    struct ToText {
        std::uint32_t id;
        double value;
        ParameterConversion result;
        std::string text;
    };
    const ToText toText[] = {
        {kGain, 0.25, ParameterConversion::converted, "-6.0 dB"},
        {kGain, 0.0, ParameterConversion::converted, "-inf dB"},
        {kBypass, 1.0, ParameterConversion::converted, "On"},
        {kGain, 1.5, ParameterConversion::refused, ""},
        {999, 0.5, ParameterConversion::unknownParameter, ""},
    };
    for (const ToText& c : toText) {
        SCOPED_TRACE(std::to_string(c.id) + " " + std::to_string(c.value));
        std::string text;
        EXPECT_EQ(plugin->parameterToText(c.id, c.value, text), c.result);
        EXPECT_EQ(text, c.text);
    }
    struct FromText {
        std::uint32_t id;
        std::string text;
        ParameterConversion result;
        double value;
    };
    const FromText fromText[] = {
        {kGain, "0 dB", ParameterConversion::converted, 0.5},
        {kGain, "-6", ParameterConversion::converted, std::pow(10.0, -0.3) / 2},
        {kBypass, "On", ParameterConversion::refused, -1},  // the framework's reader takes numbers only
        {kLatency, "0.5", ParameterConversion::converted, 0.5},
        {kGain, "loud", ParameterConversion::refused, -1},
        // The plug-in reads it as 1.995, which no parameter can take.
        {kGain, "+12 dB", ParameterConversion::refused, -1},
        {999, "0.5", ParameterConversion::unknownParameter, -1},
    };
    for (const FromText& c : fromText) {
        SCOPED_TRACE(c.text);
        double value = -1;
        EXPECT_EQ(plugin->parameterFromText(c.id, c.text, value), c.result);
        EXPECT_DOUBLE_EQ(value, c.value);
    }
    // Converting sets nothing.
    EXPECT_EQ(describedValue(*plugin, kGain), 0.5);
    EXPECT_EQ(plugin->pollChanges().at("dirty"), false);

    auto bare = activeInstance(tp::kQuirkNoController);
    ASSERT_NE(bare, nullptr);
    std::string text;
    EXPECT_EQ(bare->parameterToText(kGain, 0.5, text), ParameterConversion::unknownParameter);
}

TEST(Vst3Describe, APluginWithoutControllerHasNoParametersOrMappings) {
    auto plugin = activeInstance(tp::kQuirkNoController);
    ASSERT_NE(plugin, nullptr);
    const json description = plugin->describe();
    EXPECT_EQ(description.at("parameters"), json::array());
    EXPECT_EQ(description.at("midiMapping"), noChannels());
    EXPECT_EQ(description.at("programMapping"), noChannels());
    EXPECT_EQ(description.at("ports").size(), 2u);
}

TEST(Vst3Describe, ShowsTheMidiTablesAsLastRebuilt) {
    const json flatPrograms = json::array({10, 11, 12});
    json unitPrograms = json::array();
    json flatProgramsPerChannel = json::array();
    for (int channel = 0; channel < 16; ++channel) {
        unitPrograms.push_back(channel == 0 ? json{10} : channel == 1 ? json{11} : json{12});
        flatProgramsPerChannel.push_back(flatPrograms);
    }
    json controllers = noChannels();
    controllers[0] = {7, 129};
    controllers[1] = {7};
    controllers[2] = {129};
    controllers[3] = {128};

    for (const tp::ClassInfo* info : {&tp::kRecorder, &tp::kFlatRecorder}) {
        SCOPED_TRACE(info->name);
        auto plugin = createInstance(*info);
        ASSERT_NE(plugin, nullptr);
        // Nothing rebuilt yet.
        EXPECT_EQ(plugin->describe().at("midiMapping"), noChannels());
        std::string error;
        ASSERT_TRUE(plugin->setState(tp::configBlob({{"record", "1"}}), error)) << error;
        const json description = plugin->describe();
        EXPECT_EQ(description.at("midiMapping"), controllers);
        EXPECT_EQ(description.at("programMapping"),
                  info == &tp::kRecorder ? unitPrograms : flatProgramsPerChannel);
    }
}

}  // namespace
}  // namespace vell::test

/*
 * Runs real effect bundles through the host: each is loaded, fed noise in both process modes,
 * described, edited, saved and restored into a fresh instance. Tests learn ports, parameters and
 * values from the JSON description rather than from the plug-in directly. The host context must be
 * installed before a bundle is loaded, and an instance must be active before runNoise is called. A
 * last test measures output levels to show that parameter edits really change the sound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "core/transport_state.h"
#include "plugin/plugin_instance.h"
#include "vst3/hosting/plugin_context_factory.h"
#include "vst3/module_scan.h"
#include "port_buffers.h"
#include "protocol/plugin_description_json.h"
#include "zam_bundles.h"

namespace vell::test {
namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 2048;
// 200 blocks of 2048 samples are about 8.5 seconds of audio at 48 kHz.
constexpr int kBlocks = 200;

void installHostContext() {
    // The factory is handed a bare pointer, so the host is a function static: built once and still
    // there after the test that first needed it. Calling this again just sets the same pointer.
    static Steinberg::Vst::HostApplication host;
    vell::vst3::PluginContextFactory::instance().setPluginContext(&host);
}

std::unique_ptr<PluginInstance> loadZam(const std::string& name) {
    std::vector<PluginDescriptor> classes;
    std::string error;
    EXPECT_TRUE(scanVst3Module(zamBundlePath(name), classes, error)) << error;
    // Each bundle is expected to hold exactly one class. Any other count gives nullptr without a
    // message of its own, so callers have to check the result.
    if (classes.size() != 1) return nullptr;
    auto plugin = createPluginInstance(classes[0], error);
    EXPECT_NE(plugin, nullptr) << error;
    return plugin;
}

// Runs blocks of noise through the plug-in; the root mean square of every
// output channel of the last block, or an empty list after a failed block
// or a non-finite sample.
std::vector<double> runNoise(PluginInstance& plugin, int blocks, float amplitude = 0.5f) {
    const nlohmann::json description = pluginDescriptionToJson(plugin.describe());
    // Buffers are laid out from the plug-in's own description, one set per direction, and reused
    // for every block. That is why only the last block is left to measure.
    PortBuffers inputs(description, "input", kBlock);
    PortBuffers outputs(description, "output", kBlock);
    TransportState transport;
    transport.playing = true;
    for (int block = 0; block < blocks; ++block) {
        inputs.fillNoise(amplitude, static_cast<unsigned>(block));
        // Widened before multiplying, so a long run cannot overflow int. Block 3 starts at sample
        // 6144, which is 0.128 seconds.
        transport.sampleTime = static_cast<std::int64_t>(block) * kBlock;
        transport.seconds = static_cast<double>(transport.sampleTime) / kRate;
        if (!plugin.processAudio({}, {}, transport, inputs.list(), outputs.list(), kBlock)) {
            // ADD_FAILURE records the failure but does not leave the function, so the empty list
            // tells the caller to stop.
            ADD_FAILURE() << "block " << block << " failed";
            return {};
        }
    }
    std::vector<double> levels;
    for (std::size_t port = 0; port < outputs.portCount(); ++port) {
        for (std::size_t channel = 0; channel < outputs.channelCount(port); ++channel) {
            double sum = 0;
            for (float sample : outputs.channel(port, channel)) {
                // A single NaN or infinity would spoil the whole sum; checking each sample lets
                // the message name the port and channel.
                if (!std::isfinite(sample)) {
                    ADD_FAILURE() << "non-finite output on port " << port << " channel " << channel;
                    return {};
                }
                sum += static_cast<double>(sample) * sample;
            }
            levels.push_back(std::sqrt(sum / kBlock));
        }
    }
    return levels;
}

// The first parameter a user could turn continuously. The framework these
// effects are built with adds a program parameter of its own, which is not
// one.
const nlohmann::json* writableParameter(const nlohmann::json& description) {
    // Zero steps marks a continuous parameter. The result points into the description passed in,
    // so it is valid only as long as that object; do not pass a temporary.
    for (const auto& parameter : description.at("parameters")) {
        if (!parameter.at("readOnly").get<bool>() && parameter.at("steps").get<int>() == 0 &&
            parameter.at("name") != "Current Program") {
            return &parameter;
        }
    }
    return nullptr;
}

double parameterValue(const PluginInstance& plugin, std::uint32_t id) {
    // Describes the plug-in afresh on each call, so the value is the current one and not that of
    // an older description.
    const nlohmann::json description = pluginDescriptionToJson(plugin.describe());
    for (const auto& parameter : description.at("parameters")) {
        if (parameter.at("id").get<std::uint32_t>() == id) return parameter.at("value").get<double>();
    }
    ADD_FAILURE() << "no parameter " << id;
    // Outside the normalized range of 0 to 1, so a comparison with a real value fails as well.
    return -1;
}

class ZamInstance : public ::testing::TestWithParam<std::string> {
protected:
    // Runs once before the first test of the suite, so the context is in place for every bundle.
    static void SetUpTestSuite() { installHostContext(); }
};

TEST_P(ZamInstance, RunsInBothModesDescribesItselfAndRoundTripsItsState) {
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "real-time");
        auto plugin = loadZam(GetParam());
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->descriptor().name, GetParam());
        EXPECT_EQ(plugin->descriptor().vendor, "Damien Zammit");
        // The mode has to be chosen before activate, which passes it to the plug-in.
        plugin->setOffline(offline);
        std::string error;
        ASSERT_TRUE(plugin->activate(kRate, kBlock, error)) << error;
        EXPECT_FALSE(runNoise(*plugin, kBlocks).empty());
        plugin->deactivate();
    }

    auto plugin = loadZam(GetParam());
    ASSERT_NE(plugin, nullptr);
    std::string error;
    ASSERT_TRUE(plugin->activate(kRate, kBlock, error)) << error;
    const nlohmann::json description = pluginDescriptionToJson(plugin->describe());
    EXPECT_EQ(description.at("sampleSize"), 32);
    int outputChannels = 0;
    for (const auto& port : description.at("ports")) {
        EXPECT_FALSE(port.at("name").get<std::string>().empty());
        if (port.at("direction") == "output") outputChannels += port.at("channels").get<int>();
    }
    EXPECT_GT(outputChannels, 0);
    std::set<std::uint32_t> ids;
    for (const auto& parameter : description.at("parameters")) {
        // insert reports false for an id already in the set, so this fails on a duplicate.
        EXPECT_TRUE(ids.insert(parameter.at("id").get<std::uint32_t>()).second);
        const double value = parameter.at("value").get<double>();
        EXPECT_TRUE(value >= 0 && value <= 1) << parameter.dump();
    }

    // ZamAutoSat has nothing to turn.
    const nlohmann::json* writable = writableParameter(description);
    // The 0 is only a filler: each later use of id is guarded by writable.
    const std::uint32_t id = writable != nullptr ? writable->at("id").get<std::uint32_t>() : 0;
    // The target must differ from the current value, or the edit would prove nothing. A parameter
    // at 0.255 is within 0.01 of 0.25 and moves to 0.75; one at 0.5 moves to 0.25.
    const double target =
        writable != nullptr && std::abs(writable->at("value").get<double>() - 0.25) < 0.01 ? 0.75 : 0.25;
    if (writable != nullptr) {
        ASSERT_TRUE(plugin->setParameter(id, target));
        EXPECT_NEAR(parameterValue(*plugin, id), target, 1e-6);
        EXPECT_TRUE(pluginChangesToJson(plugin->pollChanges()).at("dirty").get<bool>());
    }
    // Saved at once: these effects ignore parameter changes in a block
    // without samples, so no block of audio has delivered the edit yet.
    std::vector<std::uint8_t> saved;
    ASSERT_TRUE(plugin->getState(saved, error)) << error;
    // Saving leaves nothing unsaved, so the next poll must not report the state as dirty.
    EXPECT_FALSE(pluginChangesToJson(plugin->pollChanges()).at("dirty").get<bool>());
    plugin->deactivate();
    // The first instance is gone before the second is loaded, so the restored value can only come
    // from the saved bytes.
    plugin.reset();

    auto restored = loadZam(GetParam());
    ASSERT_NE(restored, nullptr);
    if (GetParam() == "ZamAutoSat") {
        // It has no parameters, saves a lone NUL byte and refuses that byte
        // when it comes back: the host reports it rather than hide it.
        EXPECT_EQ(saved, (std::vector<std::uint8_t>{1, 0, 0, 0, 0}));
        EXPECT_FALSE(restored->setState(saved, error));
        EXPECT_EQ(error, "IComponent::setState failed");
        return;
    }
    ASSERT_TRUE(restored->setState(saved, error)) << error;
    if (writable != nullptr) {
        // The restored instance is never activated: loading a state and reading it back must work
        // without processing.
        EXPECT_NEAR(parameterValue(*restored, id), target, 1e-6);
    }
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(restored->getState(again, error)) << error;
    // Saving right after a restore must give the same bytes, which also covers state that the one
    // edited parameter does not show.
    EXPECT_EQ(again, saved);
}

// The bundle name doubles as the test name, so it must be unique and made of characters GoogleTest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Bundles, ZamInstance, ::testing::ValuesIn(zamBundleNames()),
                         [](const auto& testInfo) { return testInfo.param; });

std::uint32_t parameterId(const nlohmann::json& description, const std::string& name) {
    for (const auto& parameter : description.at("parameters")) {
        if (parameter.at("name") == name) return parameter.at("id").get<std::uint32_t>();
    }
    // An unknown name fails the test here, but the function still has to return a number.
    ADD_FAILURE() << "no parameter " << name;
    return 0xFFFFFFFF;
}

// The compressor at its defaults leaves noise at half scale alone; with the
// lowest threshold and the highest ratio it must pull it down well below.
TEST(ZamCompInstance, CompressesAudiblyOnceThresholdAndRatioAreSet) {
    installHostContext();
    // Indexed by the bool of the loop: 0 holds the levels at the defaults, 1 those of the squeezed
    // run. Each run uses a fresh instance, so no settings carry over.
    std::vector<double> levels[2];
    for (const bool squeeze : {false, true}) {
        auto plugin = loadZam("ZamComp");
        ASSERT_NE(plugin, nullptr);
        std::string error;
        ASSERT_TRUE(plugin->activate(kRate, kBlock, error)) << error;
        if (squeeze) {
            const nlohmann::json description = pluginDescriptionToJson(plugin->describe());
            // Values are normalized: 0.0 is the bottom of the threshold's range, 1.0 the top of
            // the ratio's.
            ASSERT_TRUE(plugin->setParameter(parameterId(description, "Threshold"), 0.0));
            ASSERT_TRUE(plugin->setParameter(parameterId(description, "Ratio"), 1.0));
        }
        // 50 blocks last about 2.1 seconds. Only the final one is measured, which gives the
        // compressor time to settle.
        levels[squeeze] = runNoise(*plugin, 50);
        ASSERT_FALSE(levels[squeeze].empty());
    }
    // The root mean square of uniform noise is its amplitude divided by the square root of 3, here
    // about 0.289. The untouched run must stay within 10 percent of that, roughly 0.260 to 0.318,
    // and the squeezed one below a quarter, about 0.072.
    const double input = 0.5 / std::sqrt(3.0);  // uniform noise of amplitude 0.5
    for (std::size_t channel = 0; channel < levels[0].size(); ++channel) {
        EXPECT_NEAR(levels[0][channel], input, 0.1 * input);
        EXPECT_LT(levels[1][channel], 0.25 * input) << "channel " << channel;
    }
}

}  // namespace
}  // namespace vell::test

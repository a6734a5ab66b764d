/*
 * Checks how the host creates, activates, runs and stops a VST3 plug-in, mostly by comparing the
 * calls the plug-in saw with an exact expected list. The test plug-ins record those calls, and
 * lifecycleOf turns the recording into Call values. The expected lists are put together from
 * recorderActivation, kStop and joined. A recording keeps growing over the life of an instance, so
 * a later check must expect the earlier calls again, followed by the new ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "core/transport_state.h"
#include "hosting/fake_modules.h"
#include "protocol/plugin_description_json.h"
#include "test_instance.h"
#include "vst3/hosting/module.h"
#include "vst3/module_scan.h"

namespace vell::test {
namespace {

using tp::Lifecycle;

// One recorded call with its four integer arguments in order. Arguments a call does not have are
// 0, so setActive(true) is {kSetActive, 1, 0, 0, 0}.
struct Call {
    Lifecycle call;
    int a, b, c, d;
    bool operator==(const Call&) const = default;
};

// GoogleTest uses this to print a list that does not match; the call appears as its enum number.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << "{" << static_cast<int>(call.call) << ": " << call.a << " " << call.b << " " << call.c
               << " " << call.d << "}";
}

// Copies the recording into plain values, so the result stays as it was even if the plug-in
// receives more calls afterwards.
std::vector<Call> lifecycleOf(PluginInstance& plugin) {
    std::vector<Call> calls;
    for (const tp::RecordedLifecycle& entry : recordingOf(plugin).lifecycle) {
        calls.push_back({entry.call, entry.a, entry.b, entry.c, entry.d});
    }
    return calls;
}

// What activate asks of the recorder (audio and event input, audio output)
// for a block size and process mode.
std::vector<Call> recorderActivation(int block, int mode, int sampleSize = 0) {
    // The order is part of the expectation: buses are activated while the component is still
    // inactive, setup comes before setActive, and processing starts last. For activateBus the
    // numbers are media type, direction, bus index and state, so {1, 0, 0, 1} switches on the
    // first event input.
    return {{Lifecycle::kActivateBus, 0, 0, 0, 1},
            {Lifecycle::kActivateBus, 1, 0, 0, 1},
            {Lifecycle::kActivateBus, 0, 1, 0, 1},
            {Lifecycle::kSetupProcessing, mode, sampleSize, block, 0},
            {Lifecycle::kSetActive, 1, 0, 0, 0},
            {Lifecycle::kSetProcessing, 1, 0, 0, 0}};
}

// Stopping mirrors starting: processing ends before the component is made inactive.
const std::vector<Call> kStop = {{Lifecycle::kSetProcessing, 0, 0, 0, 0}, {Lifecycle::kSetActive, 0, 0, 0, 0}};

// Takes the first list by value, so the shared kStop and the caller's lists stay unchanged.
std::vector<Call> joined(std::vector<Call> first, const std::vector<Call>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Reads the uid from a scan instead of spelling it out. EXPECT is used because ASSERT cannot
// return from a function with a result; an empty class list therefore gives an empty string.
std::string fakeSynthUid() {
    std::vector<PluginDescriptor> classes;
    std::string error;
    EXPECT_TRUE(scanVst3Module(fakeModule("fake_module_complete"), classes, error)) << error;
    return classes.empty() ? std::string() : classes.front().uid;
}

TEST(CreateVst3Instance, ReportsTheFirstRuleThatFails) {
    installHostContext();
    const std::string recorder = tp::bundlePath(tp::kRecorderBundle);
    const std::string uid = tp::kRecorder.uid();
    const std::string missing = "/nonexistent/Missing.vst3";
    std::string loaderText;
    // Asks the loader itself for its message, so the first case below can demand that
    // createPluginInstance passes it on unchanged. An empty text would make that comparison prove
    // nothing, hence the ASSERT.
    EXPECT_EQ(vell::vst3::Module::create(missing, loaderText), nullptr);
    ASSERT_FALSE(loaderText.empty());

    struct Case {
        std::string path;
        std::string uid;
        std::string error;
    };
    // Each row gets past the checks of the rows before it and fails at a later one: loading, uid
    // length, class lookup, initialization. Uids of 31 and 33 characters are invalid, while 32
    // times 'Z' has the right length and only fails at the lookup.
    const Case cases[] = {
        // The bundle is loaded before the uid is looked at.
        {missing, "not a uid", loaderText},
        {recorder, uid.substr(0, 31), "invalid VST3 class uid"},
        {recorder, uid + "0", "invalid VST3 class uid"},
        {recorder, std::string(32, 'Z'), "class uid not found in module"},
        // A controller class is not an audio class.
        {recorder, tp::kRecorderController.uid(), "class uid not found in module"},
        {fakeModule("fake_module_complete"), fakeSynthUid(), "PlugProvider::initialize failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.uid);
        PluginDescriptor descriptor;
        descriptor.path = c.path;
        descriptor.uid = c.uid;
        std::string error;
        EXPECT_EQ(createPluginInstance(descriptor, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

TEST(CreateVst3Instance, DescribesTheLoadedClassAndFindsItByALowerCaseUid) {
    installHostContext();
    for (const tp::ClassInfo* info : {&tp::kMultiBeta, &tp::kMultiSplitInstrument}) {
        SCOPED_TRACE(info->name);
        PluginDescriptor asked;
        asked.path = tp::bundlePath(info->bundle);
        asked.uid = info->uid();
        // The lookup has to ignore case, yet the loaded descriptor must report the uid in the
        // spelling of info->uid(), not the one asked for.
        std::transform(asked.uid.begin(), asked.uid.end(), asked.uid.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Deliberately wrong values: the loaded descriptor must take name and vendor from the
        // module, not echo the request.
        asked.name = "what the application remembered";
        asked.vendor = "someone";
        std::string error;
        auto plugin = createPluginInstance(asked, error);
        ASSERT_NE(plugin, nullptr) << error;
        const PluginDescriptor& loaded = plugin->descriptor();
        EXPECT_EQ(plugin->format(), PluginFormat::vst3);
        EXPECT_EQ(loaded.path, asked.path);
        EXPECT_EQ(loaded.uid, info->uid());
        EXPECT_EQ(loaded.name, info->name);
        // Beta has no vendor of its own; unlike a scan, the instance keeps it empty.
        EXPECT_EQ(loaded.vendor, info->vendor);
        EXPECT_EQ(loaded.version, info->version);
        EXPECT_EQ(loaded.isInstrument, info == &tp::kMultiSplitInstrument);
    }
}

TEST(Vst3Activation, ActivatesEveryBusThenSetsUpStartsAndStops) {
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "real-time");
        auto plugin = createInstance(tp::kRecorder);
        ASSERT_NE(plugin, nullptr);
        // A call passed on to the plug-in here would show up as an extra entry in the first
        // lifecycle comparison below.
        plugin->deactivate();  // never active: nothing happens
        // Set before activate, because the mode reaches the plug-in through setupProcessing.
        plugin->setOffline(offline);
        std::string error;
        ASSERT_TRUE(plugin->activate(44100, 512, error)) << error;
        // Process modes as VST3 numbers them: 0 is real-time, 2 is offline.
        const int mode = offline ? 2 : 0;
        EXPECT_EQ(lifecycleOf(*plugin), recorderActivation(512, mode));
        // Read before any block has run, so these header values can only come from the activation.
        const tp::Recording recording = recordingOf(*plugin);
        EXPECT_EQ(recording.header.sampleRate, 44100);
        EXPECT_EQ(recording.header.processMode, mode);

        std::vector<float> left(512), right(512);
        ASSERT_TRUE(plugin->processBlock({}, left.data(), right.data(), 512));
        const tp::Recording processed = recordingOf(*plugin);
        ASSERT_EQ(processed.blocks.size(), 1u);
        EXPECT_EQ(processed.blocks[0].processMode, mode);
        EXPECT_EQ(processed.blocks[0].symbolicSampleSize, 0);
        EXPECT_EQ(processed.blocks[0].sampleRate, 44100);

        plugin->deactivate();
        // The second call must add nothing: the list below holds kStop once.
        plugin->deactivate();
        EXPECT_EQ(lifecycleOf(*plugin), joined(recorderActivation(512, mode), kStop));
        EXPECT_FALSE(plugin->processBlock({}, left.data(), right.data(), 512));
    }
}

TEST(Vst3Activation, ActivatingAgainStopsFirstAndRestartsTheBlockClock) {
    auto plugin = activeInstance(tp::kRecorder, {}, 64);
    ASSERT_NE(plugin, nullptr);
    std::vector<float> left(64), right(64);
    ASSERT_TRUE(plugin->processBlock({}, left.data(), right.data(), 64));
    ASSERT_TRUE(plugin->processBlock({}, left.data(), right.data(), 64));
    std::string error;
    // No deactivate before this: activate has to stop the running instance by itself, since setup
    // is not allowed while a component is active.
    ASSERT_TRUE(plugin->activate(48000, 128, error)) << error;
    ASSERT_TRUE(plugin->processBlock({}, left.data(), right.data(), 64));
    ASSERT_TRUE(plugin->processBlock({}, left.data(), right.data(), 64));

    const tp::Recording recording = recordingOf(*plugin);
    // The whole history: start with 64, stop, start with 128. The stop must sit between the two
    // activations.
    std::vector<Call> expected = joined(recorderActivation(64, 0), kStop);
    expected = joined(expected, recorderActivation(128, 0));
    std::vector<Call> calls;
    for (const auto& entry : recording.lifecycle) calls.push_back({entry.call, entry.a, entry.b, entry.c, entry.d});
    EXPECT_EQ(calls, expected);
    ASSERT_EQ(recording.blocks.size(), 4u);
    // Two blocks of 64 samples put the second one at 64. The new activation sets the clock back to
    // 0, where carrying on would have given 128 and 192.
    const std::int64_t clock[] = {0, 64, 0, 64};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const tp::RecordedBlock& block = recording.blocks[i];
        EXPECT_EQ(block.continuousTimeSamples, clock[i]);
        EXPECT_EQ(block.projectTimeSamples, clock[i]);
        // At 120 beats per minute a second holds two quarter notes, so sample 64 lies at 64 /
        // 48000 * 2, about 0.00267 quarter notes.
        EXPECT_DOUBLE_EQ(block.projectTimeMusic, static_cast<double>(clock[i]) / 48000 * 2);
        EXPECT_EQ(block.tempo, 120);
        EXPECT_EQ(block.state, 0x22E02u);
        EXPECT_EQ(block.timeSigNumerator, 4);
        EXPECT_EQ(block.timeSigDenominator, 4);
    }
}

// Each row names the configuration, the expected error and the calls that must end the recording.
// Only the tail is compared, so the bus activations before it need not be listed.
TEST(Vst3Activation, FailsWithTheStepThatRefusedAndLeavesTheInstanceStopped) {
    struct Case {
        tp::Config config;
        double rate;
        int block;
        std::string error;
        std::vector<Call> lastCalls;
    };
    // NaN compares false with everything, so a plain "rate <= 0" test would let it through; it
    // needs its own row.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{{"sampleSizes", "none"}}, 48000, 64, "plugin supports neither Float32 nor Float64", {}},
        {{{"failSetupProcessing", "1"}}, 48000, 64, "setupProcessing failed",
         {{Lifecycle::kSetupProcessing, 0, 0, 64, 0}}},
        {{{"failActivate", "1"}}, 48000, 64, "setActive(true) failed", {{Lifecycle::kSetActive, 1, 0, 0, 0}}},
        // A refused start takes the activation back.
        {{{"setProcessing", "fail"}}, 48000, 64, "setProcessing failed",
         {{Lifecycle::kSetProcessing, 1, 0, 0, 0}, {Lifecycle::kSetActive, 0, 0, 0, 0}}},
        {{}, 0, 64, "invalid sample rate or block size", {}},
        {{}, nan, 64, "invalid sample rate or block size", {}},
        {{}, 48000, 0, "invalid sample rate or block size", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error + " " + tp::configText(c.config));
        tp::Config config = c.config;
        // Without this entry the effect would have no lifecycle to compare.
        config.push_back({"record", "1"});
        auto plugin = createInstance(tp::kEffect, config);
        ASSERT_NE(plugin, nullptr);
        std::string error;
        EXPECT_FALSE(plugin->activate(c.rate, c.block, error));
        EXPECT_EQ(error, c.error);
        const std::vector<Call> calls = lifecycleOf(*plugin);
        // Guards the subtraction from end() below, which would be undefined for a recording
        // shorter than the expected tail.
        ASSERT_GE(calls.size(), c.lastCalls.size());
        EXPECT_EQ(std::vector<Call>(calls.end() - static_cast<std::ptrdiff_t>(c.lastCalls.size()), calls.end()),
                  c.lastCalls);
        // Picks the rows with a bad sample rate, 0 and NaN. The one setState left in their
        // recording was made before activate, while the instance was being created.
        if (c.lastCalls.empty() && c.rate != 48000) {
            // Refused before anything reached the plug-in.
            EXPECT_EQ(calls, (std::vector<Call>{{Lifecycle::kSetState, 1, 0, 0, 0}}));
        }
        // A failed activation must leave the instance refusing audio, whichever step failed.
        std::vector<float> left(64), right(64);
        EXPECT_FALSE(plugin->processBlock({}, left.data(), right.data(), 64));
    }
}

// A plug-in may answer setProcessing with "not implemented"; that must not count as the refusal
// tested above.
TEST(Vst3Activation, AcceptsAPluginThatDoesNotImplementSetProcessing) {
    auto plugin = activeInstance(tp::kQuirkNoSetProcessing);
    ASSERT_NE(plugin, nullptr);
    std::vector<float> left(64, 1.0f), right(64, 1.0f);
    EXPECT_TRUE(plugin->processBlock({}, left.data(), right.data(), 64));
}

TEST(Vst3Activation, RunsAFloat64OnlyPluginWith64BitSamples) {
    auto plugin = createInstance(tp::kQuirkFloat64, {{"sampleSizes", "64"}, {"record", "1"}});
    ASSERT_NE(plugin, nullptr);
    // The sample size is settled by activate: before it the description says 32, afterwards 64.
    EXPECT_EQ(pluginDescriptionToJson(plugin->describe()).at("sampleSize"), 32);
    std::string error;
    ASSERT_TRUE(plugin->activate(48000, 64, error)) << error;
    EXPECT_EQ(pluginDescriptionToJson(plugin->describe()).at("sampleSize"), 64);

    // Gain 1 (the default): the output is the input, widened and narrowed
    // again without loss.
    std::vector<float> in(64), side(64, 0.0f), out(64, -1.0f), outRight(64, -1.0f);
    // A ramp from -0.3 up to about 0.684. It never reaches -1, the value the outputs are filled
    // with, so an output left unwritten cannot pass as a copy.
    for (int i = 0; i < 64; ++i) in[static_cast<std::size_t>(i)] = static_cast<float>(i) / 64.0f - 0.3f;
    // Two input ports: a stereo one whose channels share a buffer, and a silent mono one.
    const PortList inputs = {{in.data(), in.data()}, {side.data()}};
    const PortList outputs = {{out.data(), outRight.data()}};
    ASSERT_TRUE(plugin->processAudio({}, {}, TransportState{}, inputs, outputs, 64));
    // Exact equality is right here, as every float survives the trip to double and back.
    EXPECT_EQ(out, in);
    EXPECT_EQ(outRight, in);
    const tp::Recording recording = recordingOf(*plugin);
    ASSERT_EQ(recording.blocks.size(), 1u);
    // VST3 numbers the sample sizes 0 for 32-bit and 1 for 64-bit.
    EXPECT_EQ(recording.blocks[0].symbolicSampleSize, 1);
    EXPECT_EQ(recording.header.symbolicSampleSize, 1);
}

TEST(Vst3Activation, LatencyAndTailComeFromTheProcessorEachTime) {
    struct Case {
        const char* latency;
        const char* tail;
        std::int32_t latencySamples;
        std::uint64_t tailSamples;
    };
    // The third row shows the narrowing: a latency of 4294967295 does not fit a signed 32-bit
    // integer and comes out as -1. The tail is kept in 64 unsigned bits, so the same number in the
    // second row stays as it is.
    for (const Case& c : {Case{"256", "48000", 256, 48000}, Case{"0", "4294967295", 0, 4294967295u},
                          Case{"4294967295", "0", -1, 0}}) {
        SCOPED_TRACE(c.latency);
        auto plugin = createInstance(tp::kEffect, {{"latency", c.latency}, {"tail", c.tail}});
        ASSERT_NE(plugin, nullptr);
        EXPECT_EQ(plugin->latencySamples(), c.latencySamples);
        EXPECT_EQ(plugin->tailSamples(), c.tailSamples);
        // The JSON has to carry the same numbers, including the negative latency.
        const nlohmann::json description = pluginDescriptionToJson(plugin->describe());
        EXPECT_EQ(description.at("latencySamples").get<std::int64_t>(), c.latencySamples);
        EXPECT_EQ(description.at("tailSamples").get<std::uint64_t>(), c.tailSamples);
    }
}

}  // namespace
}  // namespace vell::test

// The test bundles loaded through the host's own loader: what later host
// tests rely on them to do must hold here first, or a host test would blame
// the host for a broken test plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vst3/hosting/module.h"
#include "plugins/loaded_plugin.h"
#include "plugins/test_plugins.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
namespace tp = testplugins;

constexpr double kRate = 48000;
// Single precision: what a 32-bit plug-in can hold of a value.
constexpr double kTolerance = 1e-6;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        auto bar = text.find('|', start);
        parts.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return parts;
}

class BundleFactory : public ::testing::TestWithParam<tp::BundleContents> {};

TEST_P(BundleFactory, ListsItsClassesInCatalogueOrder) {
    std::string error;
    auto module = vell::vst3::Module::create(tp::bundlePath(GetParam().bundle), error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(module->getFactory().info().vendor(), tp::kFactoryVendor);
    const auto classes = module->getFactory().classInfos();
    ASSERT_EQ(classes.size(), GetParam().classes.size());
    std::size_t index = 0;
    for (const tp::ClassInfo* expected : GetParam().classes) {
        const auto& actual = classes[index++];
        SCOPED_TRACE(expected->name);
        EXPECT_EQ(actual.ID().toString(), expected->uid());
        EXPECT_EQ(actual.category(), expected->category);
        EXPECT_EQ(actual.name(), expected->name);
        EXPECT_EQ(actual.vendor(), expected->vendor);
        EXPECT_EQ(actual.version(), expected->version);
        EXPECT_EQ(actual.subCategories(), split(expected->subCategories));
    }
}

INSTANTIATE_TEST_SUITE_P(AllBundles, BundleFactory, ::testing::ValuesIn(tp::kBundleContents),
                         [](const auto& bundle) { return std::string(bundle.param.bundle); });

struct NoteCase {
    const tp::ClassInfo* info;
    int channels;  // of the main output
};

class NoteSignal : public ::testing::TestWithParam<NoteCase> {};

// Note-on at frame 10 (velocity 0.5, pitch 60), note-off at 200, tail 100:
// the signal starts on frame 10, halves on frame 200 and ends on frame 300,
// in the next block.
TEST_P(NoteSignal, StartsOnItsFrameAndEndsAfterItsTail) {
    LoadedPlugin plugin(*GetParam().info);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.setState(tp::configBlob({{"tail", "100"}})));
    EXPECT_EQ(plugin.processor->getTailSamples(), 100u);
    ASSERT_TRUE(plugin.activate(kRate, 256)) << plugin.error();
    plugin.note(10, true, 60, 0.5f, 7);
    plugin.note(200, false, 60, 0.0f, 7);
    ASSERT_EQ(plugin.process(256), kResultOk);
    const double pitch = 60 / 127.0;
    EXPECT_EQ(plugin.output(0, 0, 9), 0.0);
    EXPECT_NEAR(plugin.output(0, 0, 10), 0.5, kTolerance);
    EXPECT_NEAR(plugin.output(0, 0, 199), 0.5, kTolerance);
    EXPECT_NEAR(plugin.output(0, 0, 200), 0.25, kTolerance);
    if (GetParam().channels > 1) {
        EXPECT_EQ(plugin.output(0, 1, 9), 0.0);
        EXPECT_NEAR(plugin.output(0, 1, 10), pitch, kTolerance);
        EXPECT_NEAR(plugin.output(0, 1, 200), pitch / 2, kTolerance);
    }
    ASSERT_EQ(plugin.process(256), kResultOk);
    EXPECT_NEAR(plugin.output(0, 0, 43), 0.25, kTolerance);
    EXPECT_EQ(plugin.output(0, 0, 44), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Instruments, NoteSignal,
                         ::testing::Values(NoteCase{&tp::kInstrument, 2},
                                           NoteCase{&tp::kMultiSplitInstrument, 2},
                                           NoteCase{&tp::kQuirkMono, 1}),
                         [](const auto& note) { return std::string(note.param.info->tag); });

struct LatencyCase {
    const tp::ClassInfo* info;
    std::uint32_t latency;
    std::int32_t sampleSize;
    std::int32_t delay;  // what the impulse shows, -1: not delayed at all
};

class EffectLatency : public ::testing::TestWithParam<LatencyCase> {};

// An impulse on frame 5 leaves exactly `latency` frames later, across blocks
// of 256; the reported latency is the configured one even where it is too
// large to apply.
TEST_P(EffectLatency, DelaysByExactlyTheReportedLatency) {
    const auto& param = GetParam();
    LoadedPlugin plugin(*param.info);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.setState(tp::configBlob({{"latency", std::to_string(param.latency)}})));
    EXPECT_EQ(plugin.processor->getLatencySamples(), param.latency);
    ASSERT_TRUE(plugin.activate(kRate, 256, param.sampleSize)) << plugin.error();
    const std::int32_t expected = 5 + (param.delay < 0 ? 0 : param.delay);
    std::int32_t found = -1;
    for (std::int32_t block = 0; block * 256 <= expected && found < 0; ++block) {
        plugin.setInput(0, 0, 5, block == 0 ? 1.0 : 0.0);
        plugin.setInput(0, 1, 5, block == 0 ? -1.0 : 0.0);
        ASSERT_EQ(plugin.process(256), kResultOk);
        for (std::int32_t i = 0; i < 256 && found < 0; ++i) {
            if (plugin.output(0, 0, i) != 0.0) {
                found = block * 256 + i;
                EXPECT_EQ(plugin.output(0, 0, i), 1.0);
                EXPECT_EQ(plugin.output(0, 1, i), -1.0);
            }
        }
    }
    EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Latencies, EffectLatency,
    ::testing::Values(LatencyCase{&tp::kEffect, 0, kSample32, 0}, LatencyCase{&tp::kEffect, 1, kSample32, 1},
                      LatencyCase{&tp::kEffect, 256, kSample32, 256},
                      LatencyCase{&tp::kEffect, tp::kMaxAppliedLatency, kSample32, tp::kMaxAppliedLatency},
                      LatencyCase{&tp::kEffect, 4294967040u, kSample32, -1},
                      LatencyCase{&tp::kQuirkFloat64, 300, kSample64, 300},
                      LatencyCase{&tp::kQuirkNoController, 3, kSample64, 3}),
    [](const auto& latency) {
        return std::string(latency.param.info->tag) + "_" + std::to_string(latency.param.latency) + "_" +
               (latency.param.sampleSize == kSample64 ? "64" : "32");
    });

TEST(Effect, MixesTheSideChainIntoBothChannelsAtTheAutomatedGain) {
    LoadedPlugin plugin(tp::kEffect);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.activate(kRate, 64)) << plugin.error();
    plugin.setInput(1, 0, 10, 1.0);
    plugin.setInput(1, 0, 20, 1.0);
    plugin.point(tp::param::kGain, 15, 0.25);  // plain gain 0.5 from frame 15
    ASSERT_EQ(plugin.process(64), kResultOk);
    EXPECT_EQ(plugin.output(0, 0, 10), 1.0);
    EXPECT_EQ(plugin.output(0, 1, 10), 1.0);
    EXPECT_EQ(plugin.output(0, 0, 20), 0.5);
    EXPECT_EQ(plugin.output(0, 1, 20), 0.5);
}

TEST(Float64Only, RefusesSinglePrecision) {
    LoadedPlugin plugin(tp::kQuirkFloat64);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    EXPECT_NE(plugin.processor->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(plugin.processor->canProcessSampleSize(kSample64), kResultTrue);
    EXPECT_FALSE(plugin.activate(kRate, 64, kSample32));
}

// What the recorder saw comes back through getState and survives being
// restored into a fresh instance, which then starts a recording of its own.
TEST(Recorder, StateCarriesEventsPointsContextAndSetup) {
    LoadedPlugin plugin(tp::kRecorder);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.activate(44100, 128, kSample32, kOffline)) << plugin.error();
    plugin.note(3, true, 64, 0.75f, 11, 2);
    plugin.note(90, false, 64, 0.25f, 11, 2);
    plugin.point(tp::param::kVolume, 7, 0.5);
    plugin.point(tp::param::kVolume, 9, 0.625);
    ProcessContext& context = plugin.context();
    context.state = 0x23E06;
    context.tempo = 96;
    context.timeSigNumerator = 7;
    context.timeSigDenominator = 8;
    context.projectTimeSamples = 4410;
    context.continousTimeSamples = 12345;
    context.projectTimeMusic = 1.5;
    context.barPositionMusic = 1.0;
    context.cycleStartMusic = 0.5;
    context.cycleEndMusic = 8.0;
    ASSERT_EQ(plugin.process(128), kResultOk);
    ASSERT_EQ(plugin.process(0), kResultOk);

    const tp::Bytes state = plugin.getState();
    tp::Recording recording;
    std::string error;
    ASSERT_TRUE(tp::parseRecording(state, recording, error)) << error;
    EXPECT_EQ(recording.header.processMode, kOffline);
    EXPECT_EQ(recording.header.symbolicSampleSize, kSample32);
    EXPECT_EQ(recording.header.sampleRate, 44100);
    EXPECT_EQ(recording.header.maxSamplesPerBlock, 128);
    EXPECT_EQ(recording.header.processCalls, 2u);
    ASSERT_EQ(recording.blocks.size(), 2u);
    const tp::RecordedBlock& block = recording.blocks[0];
    EXPECT_EQ(block.numSamples, 128);
    EXPECT_EQ(recording.blocks[1].numSamples, 0);
    EXPECT_EQ(block.hasContext, 1u);
    EXPECT_EQ(block.state, 0x23E06u);
    EXPECT_EQ(block.tempo, 96);
    EXPECT_EQ(block.timeSigNumerator, 7);
    EXPECT_EQ(block.timeSigDenominator, 8);
    EXPECT_EQ(block.projectTimeSamples, 4410);
    EXPECT_EQ(block.continuousTimeSamples, 12345);
    EXPECT_EQ(block.projectTimeMusic, 1.5);
    EXPECT_EQ(block.barPositionMusic, 1.0);
    EXPECT_EQ(block.cycleStartMusic, 0.5);
    EXPECT_EQ(block.cycleEndMusic, 8.0);
    ASSERT_EQ(recording.events.size(), 2u);
    EXPECT_EQ(recording.events[0].type, Event::kNoteOnEvent);
    EXPECT_EQ(recording.events[0].sampleOffset, 3);
    EXPECT_EQ(recording.events[0].channel, 2);
    EXPECT_EQ(recording.events[0].pitch, 64);
    EXPECT_EQ(recording.events[0].velocity, 0.75f);
    EXPECT_EQ(recording.events[0].noteId, 11);
    EXPECT_EQ(recording.events[1].type, Event::kNoteOffEvent);
    EXPECT_EQ(recording.events[1].sampleOffset, 90);
    EXPECT_EQ(recording.events[1].velocity, 0.25f);
    ASSERT_EQ(recording.points.size(), 2u);
    EXPECT_EQ(recording.points[0].id, tp::param::kVolume);
    EXPECT_EQ(recording.points[0].sampleOffset, 7);
    EXPECT_EQ(recording.points[0].value, 0.5);
    EXPECT_EQ(recording.points[1].sampleOffset, 9);
    EXPECT_EQ(recording.points[1].value, 0.625);

    LoadedPlugin restored(tp::kRecorder);
    ASSERT_TRUE(restored.ok()) << restored.error();
    ASSERT_TRUE(restored.setState(state));
    tp::Recording fresh;
    ASSERT_TRUE(tp::parseRecording(restored.getState(), fresh, error)) << error;
    EXPECT_TRUE(fresh.blocks.empty());
    ASSERT_EQ(fresh.lifecycle.size(), 1u);
    EXPECT_EQ(fresh.lifecycle[0].call, tp::Lifecycle::kSetState);
    tp::BlobParts saved, again;
    ASSERT_TRUE(tp::splitBlob(state, saved));
    ASSERT_TRUE(tp::splitBlob(restored.getState(), again));
    EXPECT_EQ(tp::leadingText(again.component), tp::leadingText(saved.component));
}

// The echo and snapped parameters come back as output changes at the offset
// of the input point, and the saved state holds the processor's values.
TEST(Recorder, ReportsOutputParameterChanges) {
    LoadedPlugin plugin(tp::kRecorder);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.activate(kRate, 64)) << plugin.error();
    plugin.point(tp::param::kInput, 4, 0.5);
    plugin.point(tp::param::kSnapped, 6, 0.3);
    ASSERT_EQ(plugin.process(64), kResultOk);
    IParameterChanges& changes = plugin.outputChanges();
    ASSERT_EQ(changes.getParameterCount(), 2);
    int32 offset = 0;
    double value = 0;
    ASSERT_EQ(changes.getParameterData(0)->getParameterId(), tp::param::kEcho);
    ASSERT_EQ(changes.getParameterData(0)->getPoint(0, offset, value), kResultOk);
    EXPECT_EQ(offset, 4);
    EXPECT_EQ(value, 0.25);
    ASSERT_EQ(changes.getParameterData(1)->getParameterId(), tp::param::kSnapped);
    ASSERT_EQ(changes.getParameterData(1)->getPoint(0, offset, value), kResultOk);
    EXPECT_EQ(offset, 6);
    EXPECT_EQ(value, 0.25);
}

struct FaultCase {
    const char* name;
    tp::Config config;
    bool stateAccepted = true;
    bool activates = true;
    tresult secondBlock = kResultOk;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, HappenWhereTheConfigurationSays) {
    LoadedPlugin plugin(tp::kEffect);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.setState(tp::configBlob(GetParam().config)), GetParam().stateAccepted);
    ASSERT_EQ(plugin.activate(kRate, 64), GetParam().activates) << plugin.error();
    if (!GetParam().activates) return;
    EXPECT_EQ(plugin.process(64), kResultOk);
    EXPECT_EQ(plugin.process(64), GetParam().secondBlock);
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, Faults,
    ::testing::Values(FaultCase{"RefusedState", {{"refuseState", "1"}}, false},
                      FaultCase{"UnknownKey", {{"latencySamples", "5"}}, false},
                      FaultCase{"ValueOutOfRange", {{"outputChannels", "257"}}, false},
                      FaultCase{"SetupProcessing", {{"failSetupProcessing", "1"}}, true, false},
                      FaultCase{"SetActive", {{"failActivate", "1"}}, true, false},
                      FaultCase{"SetProcessingFails", {{"setProcessing", "fail"}}, true, false},
                      FaultCase{"SetProcessingNotImplemented", {{"setProcessing", "notImplemented"}}},
                      FaultCase{
                          "ProcessAfterOneBlock", {{"failProcessAfter", "1"}}, true, true, kResultFalse}),
    [](const auto& fault) { return std::string(fault.param.name); });

TEST(Faults, GetStateRefusesWhenAskedTo) {
    LoadedPlugin plugin(tp::kEffect);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.setState(tp::configBlob({{"failGetState", "1"}})));
    EXPECT_TRUE(plugin.getState().empty());
}

TEST(Quirks, WideBusesAndSilenceFlagsReachTheHost) {
    LoadedPlugin plugin(tp::kNull);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.setState(tp::configBlob({{"outputChannels", "65"}, {"silenceFlags", "1"}})));
    BusInfo info{};
    ASSERT_EQ(plugin.component->getBusInfo(kAudio, kOutput, 0, info), kResultTrue);
    EXPECT_EQ(info.channelCount, 65);
    ASSERT_TRUE(plugin.activate(kRate, 32)) << plugin.error();
    plugin.setInput(0, 0, 0, 0.5);
    ASSERT_EQ(plugin.process(32), kResultOk);
    EXPECT_EQ(plugin.output(0, 0, 0), 0.5);  // the signal is there, flagged silent
}

// The framework converts note velocities back to 7 bits by truncation, so
// velocity 100 / 127 arrives as 100.
TEST(DpfSynth, NoteSoundsFromItsFrame) {
    LoadedPlugin plugin(tp::bundlePath(tp::kDpfSynthBundle), tp::kDpfSynthUid);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE(plugin.activate(kRate, 256)) << plugin.error();
    plugin.note(17, true, 69, 100 / 127.0f);
    plugin.note(100, false, 69, 0.0f);
    ASSERT_EQ(plugin.process(256), kResultOk);
    EXPECT_EQ(plugin.output(0, 0, 16), 0.0);
    EXPECT_NEAR(plugin.output(0, 0, 17), 100 / 127.0, kTolerance);
    EXPECT_NEAR(plugin.output(0, 1, 17), 69 / 127.0, kTolerance);
    EXPECT_NEAR(plugin.output(0, 0, 99), 100 / 127.0, kTolerance);
    EXPECT_EQ(plugin.output(0, 0, 100), 0.0);
}

constexpr int16 kChord[] = {48, 55, 64, 71};

std::vector<float> renderExampleChord() {
    LoadedPlugin plugin(tp::kExampleSynth);
    if (!plugin.ok() || !plugin.activate(kRate, 512)) return {};
    std::vector<float> samples;
    for (int block = 0; block < 40; ++block) {
        if (block == 0)
            for (int16 pitch : kChord) plugin.note(100, true, pitch, 0.7f, pitch);
        if (block == 20)
            for (int16 pitch : kChord) plugin.note(0, false, pitch, 0.0f, pitch);
        if (plugin.process(512) != kResultOk) return {};
        for (int i = 0; i < 512; ++i) {
            samples.push_back(static_cast<float>(plugin.output(0, 0, i)));
            samples.push_back(static_cast<float>(plugin.output(0, 1, i)));
        }
    }
    return samples;
}

// The example's listener hears the same notes every time, without clipping.
TEST(ExampleSynth, RendersTheSameChordIdenticallyAndWithinRange) {
    const std::vector<float> first = renderExampleChord();
    ASSERT_EQ(first.size(), 40u * 512 * 2);
    EXPECT_EQ(first, renderExampleChord());
    double peak = 0;
    for (float sample : first) {
        ASSERT_TRUE(std::isfinite(sample));
        peak = std::max(peak, static_cast<double>(std::fabs(sample)));
    }
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(peak, 1.0);
    EXPECT_EQ(first[2 * 99], 0.0f);  // nothing before the chord starts
}

}  // namespace
}  // namespace vell::test

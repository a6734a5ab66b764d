/*
 * Checks how audio process buffers are laid out from the buses a fake component reports. Each test
 * picks channel counts per bus, lets prepare read them, then inspects bus counts, channel pointers
 * and the memory behind them. Both sample sizes are covered, as are repeated preparation, a bus
 * without info, a zero length and refused arguments. Writing to the buffers matters as much as
 * comparing pointers, since it exposes shared or short memory.
 */
#include <gtest/gtest.h>

#include "core/com_ptr.h"
#include "fake_plugin.h"
#include "vst3/hosting/host_process_data.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// The returned pointer adopts the creation reference, so no extra one is left over. The log must
// outlive it, because destroying the part adds an entry.
ComPtr<FakePart> component(std::vector<int32> inputs, std::vector<int32> outputs, FakeLog& log) {
    FakePluginOptions options;
    options.inputChannels = std::move(inputs);
    options.outputChannels = std::move(outputs);
    return ComPtr<FakePart>::adopt(new FakePart(FakeRole::component, options, log));
}

// Every channel of every bus gets its own writable buffer of the full size.
template <class Sample>
void expectDistinctWritableBuffers(const AudioBusBuffers* buses, int32 count, int32 samples,
                                   Sample** (*channelsOf)(const AudioBusBuffers&)) {
    std::vector<Sample*> seen;
    for (int32 bus = 0; bus < count; ++bus) {
        for (int32 c = 0; c < buses[bus].numChannels; ++c) {
            Sample* channel = channelsOf(buses[bus])[c];
            ASSERT_NE(channel, nullptr);
            // Two ranges are apart if either ends before the other begins. With 64 samples, a
            // channel at offset 0 and another at 64 pass, while one at 32 would fail.
            for (Sample* other : seen) EXPECT_TRUE(channel + samples <= other || other + samples <= channel);
            for (int32 i = 0; i < samples; ++i) {
                // Buffers must start silent. Each is then filled with ones, so memory shared with
                // a later channel shows up as a non-zero sample, even between the separate calls
                // for inputs and outputs.
                EXPECT_EQ(channel[i], Sample(0));
                channel[i] = Sample(1);
            }
            seen.push_back(channel);
        }
    }
}

TEST(HostProcessData, SizesOneBufferPerChannelOfEveryAudioBus) {
    FakeLog log;
    const auto part = component({2, 1}, {2}, log);
    for (const int32 size : {kSample32, kSample64}) {
        SCOPED_TRACE(size);
        vst3::HostProcessData data;
        ASSERT_TRUE(data.prepare(*part, 64, size));
        EXPECT_EQ(data.symbolicSampleSize, size);
        ASSERT_EQ(data.numInputs, 2);
        ASSERT_EQ(data.numOutputs, 1);
        EXPECT_EQ(data.inputs[0].numChannels, 2);
        EXPECT_EQ(data.inputs[1].numChannels, 1);
        EXPECT_EQ(data.outputs[0].numChannels, 2);
        if (size == kSample32) {
            // Naming Sample32 explicitly at the calls lets this lambda convert to the function
            // pointer parameter; the type could not be deduced from a lambda.
            const auto of = [](const AudioBusBuffers& b) { return b.channelBuffers32; };
            expectDistinctWritableBuffers<Sample32>(data.inputs, 2, 64, of);
            expectDistinctWritableBuffers<Sample32>(data.outputs, 1, 64, of);
        } else {
            const auto of = [](const AudioBusBuffers& b) { return b.channelBuffers64; };
            expectDistinctWritableBuffers<Sample64>(data.inputs, 2, 64, of);
            expectDistinctWritableBuffers<Sample64>(data.outputs, 1, 64, of);
        }
    }
}

TEST(HostProcessData, PreparingAgainReplacesTheLayoutAndUnprepareClearsIt) {
    FakeLog log;
    vst3::HostProcessData data;
    ASSERT_TRUE(data.prepare(*component({2}, {2}, log), 16, kSample32));
    // Changes bus counts, length and sample size at once, so anything kept from the first layout
    // would show. The temporary part's pointer is gone after the statement, and the checks use
    // data alone.
    ASSERT_TRUE(data.prepare(*component({}, {1, 6}, log), 8, kSample64));
    EXPECT_EQ(data.numInputs, 0);
    EXPECT_EQ(data.inputs, nullptr);
    ASSERT_EQ(data.numOutputs, 2);
    EXPECT_EQ(data.outputs[1].numChannels, 6);
    // Bus 1 has 6 channels of 8 samples, so [5][7] is the far end of the new layout; a buffer
    // still sized for the old one could be overrun here.
    data.outputs[1].channelBuffers64[5][7] = 1.0;  // the last sample of the last channel

    data.unprepare();
    EXPECT_EQ(data.numOutputs, 0);
    EXPECT_EQ(data.outputs, nullptr);
}

TEST(HostProcessData, BusWhoseInfoFailsHasNoChannels) {
    FakeLog log;
    vst3::HostProcessData data;
    // The failing bus does not fail prepare and keeps its place, so the two-channel bus stays at
    // index 1 and matches the component's numbering.
    ASSERT_TRUE(data.prepare(*component({-1, 2}, {}, log), 4, kSample32));
    ASSERT_EQ(data.numInputs, 2);
    EXPECT_EQ(data.inputs[0].numChannels, 0);
    EXPECT_EQ(data.inputs[0].channelBuffers32, nullptr);
    EXPECT_EQ(data.inputs[1].numChannels, 2);
}

TEST(HostProcessData, WithoutBufferSizeTheChannelPointersAreLeftForTheCaller) {
    FakeLog log;
    vst3::HostProcessData data;
    ASSERT_TRUE(data.prepare(*component({}, {2}, log), 0, kSample32));
    // The pointer array exists with one null entry per channel, ready for the caller to fill in.
    ASSERT_NE(data.outputs[0].channelBuffers32, nullptr);
    EXPECT_EQ(data.outputs[0].channelBuffers32[0], nullptr);
    EXPECT_EQ(data.outputs[0].channelBuffers32[1], nullptr);
}

TEST(HostProcessData, RefusesUnknownSampleSizesAndNegativeLengths) {
    FakeLog log;
    const auto part = component({2}, {2}, log);
    vst3::HostProcessData data;
    // 2 is neither kSample32 nor kSample64. After both refusals the data is still empty.
    EXPECT_FALSE(data.prepare(*part, 16, 2));
    EXPECT_FALSE(data.prepare(*part, -1, kSample32));
    EXPECT_EQ(data.numOutputs, 0);
    EXPECT_EQ(data.outputs, nullptr);
}

}  // namespace
}  // namespace vell::test

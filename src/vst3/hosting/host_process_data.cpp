/*
 * Builds the audio side of ProcessData from the bus layout a component reports. prepare clears the
 * old state, runs build once per direction and then publishes the results in the base class's
 * counts and pointers. build reads the whole layout first, sizes the storage, and only then links
 * buses to channel pointers and those to samples in one contiguous block.
 */
#include "vst3/hosting/host_process_data.h"

#include <algorithm>
#include <exception>

namespace vell::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

bool HostProcessData::prepare(IComponent& component, int32 bufferSamples,
                              int32 sampleSize) {
    // Runs before the arguments are checked, so a refused call also leaves no earlier buffers
    // behind.
    unprepare();
    if (bufferSamples < 0 || (sampleSize != kSample32 && sampleSize != kSample64)) {
        return false;
    }
    try {
        const auto samples = static_cast<std::size_t>(bufferSamples);
        build(component, kInput, samples, sampleSize, inputBuses);
        build(component, kOutput, samples, sampleSize, outputBuses);
    } catch (const std::exception&) {
        // A plug-in that reports absurd channel counts must not take the host down.
        unprepare();
        return false;
    }
    numInputs = static_cast<int32>(inputBuses.buffers.size());
    numOutputs = static_cast<int32>(outputBuses.buffers.size());
    // data() of an empty vector need not be null, so a direction without buses is given null
    // explicitly.
    inputs = inputBuses.buffers.empty() ? nullptr : inputBuses.buffers.data();
    outputs = outputBuses.buffers.empty() ? nullptr : outputBuses.buffers.data();
    symbolicSampleSize = sampleSize;
    return true;
}

void HostProcessData::unprepare() {
    inputBuses = {};
    outputBuses = {};
    numInputs = numOutputs = 0;
    inputs = outputs = nullptr;
}

void HostProcessData::build(IComponent& component, BusDirection direction,
                            std::size_t bufferSamples, int32 sampleSize, Buses& buses) {
    const int32 busCount = std::max<int32>(component.getBusCount(kAudio, direction), 0);
    std::vector<std::size_t> channelCounts;
    std::size_t totalChannels = 0;
    for (int32 bus = 0; bus < busCount; ++bus) {
        BusInfo info{};
        const bool known = component.getBusInfo(kAudio, direction, bus, info) == kResultOk;
        // A bus that fails to report, or reports a negative count, keeps its slot with zero
        // channels, so bus indexes still match the component's.
        const auto channels = static_cast<std::size_t>(known ? std::max<int32>(info.channelCount, 0) : 0);
        channelCounts.push_back(channels);
        totalChannels += channels;
    }

    // Every vector is sized before any pointer into it is taken.
    const bool wide = sampleSize == kSample64;
    // The vectors are empty at this point, so resize value-initialises every element: samples
    // become zero and channel pointers null.
    buses.buffers.resize(channelCounts.size());
    if (wide) {
        buses.channels64.resize(totalChannels);
        buses.samples64.resize(totalChannels * bufferSamples);
    } else {
        buses.channels32.resize(totalChannels);
        buses.samples32.resize(totalChannels * bufferSamples);
    }

    // Index of the bus's first entry in the shared channel table: buses of 2 and 1 channels start
    // at 0 and 2.
    std::size_t firstChannel = 0;
    for (std::size_t bus = 0; bus < channelCounts.size(); ++bus) {
        AudioBusBuffers& buffer = buses.buffers[bus];
        const std::size_t channels = channelCounts[bus];
        buffer.numChannels = static_cast<int32>(channels);
        buffer.silenceFlags = 0;
        if (wide) {
            buffer.channelBuffers64 = channels ? buses.channels64.data() + firstChannel : nullptr;
        } else {
            buffer.channelBuffers32 = channels ? buses.channels32.data() + firstChannel : nullptr;
        }
        firstChannel += channels;
    }
    // Leaves the channel pointers null, as resize set them.
    if (bufferSamples == 0) return;
    // With 512 samples per channel, channel 2 starts at sample 1024 of the block.
    for (std::size_t channel = 0; channel < totalChannels; ++channel) {
        if (wide) {
            buses.channels64[channel] = buses.samples64.data() + channel * bufferSamples;
        } else {
            buses.channels32[channel] = buses.samples32.data() + channel * bufferSamples;
        }
    }
}

}  // namespace vell::vst3

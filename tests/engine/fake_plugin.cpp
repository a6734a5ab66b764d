/*
 * Produces deterministic audio for graph tests and keeps a record of what each block was handed.
 * setLatency gives each channel of the first output bus a circular delay line; processAudio then
 * stores its arguments, silences the outputs and fills them as `signal` selects. The lines and
 * their shared position outlive a block, so a passed-through stream stays continuous however it is
 * cut into blocks.
 */
#include "engine/fake_plugin.h"

#include <algorithm>
#include <utility>

namespace vell::test {

FakePlugin::FakePlugin(std::vector<int> inputChannels, std::vector<int> outputChannels)
    : inputChannels_(std::move(inputChannels)), outputChannels_(std::move(outputChannels)) {
    lastMidi.reserve(8192);
    lastParameters.reserve(16 * 4096);
    descriptor_.name = "Fake";
    // Needed even for zero latency: the pass-through case indexes delayLines_ by channel, so a
    // line, though empty, must exist for each.
    setLatency(0);
}

// Replacing the lines drops any audio they still held.
void FakePlugin::setLatency(std::int32_t samples) {
    latency_ = samples;
    const std::size_t channels = outputChannels_.empty() ? 0 : static_cast<std::size_t>(outputChannels_[0]);
    delayLines_.assign(channels, std::vector<float>(static_cast<std::size_t>(std::max(samples, 0)), 0.0f));
    delayPos_ = 0;
}

const PluginDescriptor& FakePlugin::descriptor() const {
    // Tests may flip `instrument` at any time, so the flag is copied over on each call.
    descriptor_.isInstrument = instrument;
    return descriptor_;
}

PluginDescription FakePlugin::describe() const {
    PluginDescription description;
    const auto add = [&](const std::vector<int>& buses, PortDescription::Direction direction) {
        for (std::size_t i = 0; i < buses.size(); ++i) {
            PortDescription port;
            port.direction = direction;
            port.channels = buses[i];
            port.index = static_cast<std::int32_t>(i);
            port.name = "bus";
            description.ports.push_back(port);
        }
    };
    add(inputChannels_, PortDescription::Direction::input);
    add(outputChannels_, PortDescription::Direction::output);
    if (portsOverride) description.ports = *portsOverride;
    description.latencySamples = latency_;
    description.tailSamples = tail;
    return description;
}

bool FakePlugin::processAudio(const std::vector<MidiMessage>& midi,
                              std::span<const ParameterPoint> parameters,
                              const TransportState& transport, const PortList& inputs,
                              const PortList& outputs, int frames) {
    ++processCalls;
    lastFrames = frames;
    lastMidi.assign(midi.begin(), midi.end());
    if (recordParameters) {
        lastParameters.assign(parameters.begin(), parameters.end());
    } else {
        // The sum runs on from block to block, and lastParameters keeps its former content.
        for (const ParameterPoint& point : parameters) parameterSum += point.value;
    }
    lastTransport = transport;
    const auto n = static_cast<std::size_t>(frames);
    for (const auto& bus : outputs) {
        for (float* channel : bus) std::fill_n(channel, n, 0.0f);
    }
    switch (signal) {
    case Signal::passThrough:
        for (std::size_t c = 0; !outputs.empty() && c < outputs[0].size(); ++c) {
            const float* in = !inputs.empty() && c < inputs[0].size() ? inputs[0][c] : nullptr;
            std::vector<float>& line = delayLines_[c];
            // Each channel walks from the same start on its own copy; the member advances once,
            // after the loop. With latency 3 and blocks of 2, the starts are 0, 2, 1.
            std::size_t pos = delayPos_;
            for (std::size_t i = 0; i < n; ++i) {
                const float x = in != nullptr ? in[i] : 0.0f;
                if (line.empty()) {
                    outputs[0][c][i] = x;
                    continue;
                }
                // Read before write: the slot holds the sample from `latency` frames ago.
                outputs[0][c][i] = line[pos];
                line[pos] = x;
                pos = (pos + 1) % line.size();
            }
        }
        if (latency_ > 0) delayPos_ = (delayPos_ + n) % static_cast<std::size_t>(latency_);
        break;
    case Signal::constant:
        for (const auto& bus : outputs) {
            for (float* channel : bus) std::fill_n(channel, n, level);
        }
        break;
    case Signal::noteImpulse:
        for (const auto& bus : outputs) {
            for (float* channel : bus) std::fill_n(channel, n, 0.0f);
        }
        for (const MidiMessage& message : midi) {
            // The mask drops the MIDI channel; a note-on with velocity 0 means note-off.
            if ((message.bytes[0] & 0xF0) != 0x90 || message.bytes[2] == 0) continue;
            for (const auto& bus : outputs) {
                for (float* channel : bus) channel[message.sampleOffset] = level;
            }
        }
        break;
    case Signal::custom:
        render(outputs, frames);
        break;
    }
    // Decided last, so a failing block is still counted, recorded and rendered.
    return !failProcess;
}

}  // namespace vell::test

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <pluginterfaces/vst/ivstevents.h>

#include "core/transport_state.h"
#include "vst3/vst3_instance.h"

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr std::size_t kChannelPressureSlot = 128;
constexpr std::size_t kPitchBendSlot = 129;

constexpr uint32 kContextAlwaysValid = ProcessContext::kProjectTimeMusicValid | ProcessContext::kTempoValid |
                                       ProcessContext::kBarPositionValid | ProcessContext::kTimeSigValid |
                                       ProcessContext::kContTimeValid;

// A 32-bit value of the full range as a normalized one: the upper half
// divides by 2^32 - 1 so that the maximum lands exactly on 1.0, the lower by
// 2^32 so that the centre lands exactly on 0.5.
double fromUnsigned32(std::uint32_t u) {
    return u > 0x80000000u ? u / 4294967295.0 : u / 4294967296.0;
}

// 7-bit MIDI values scaled up as MIDI 2.0 does (minimum, centre and maximum
// preserved, the low bits filled by repeating the value's own bits).
double from7Bit(std::uint32_t v) {
    std::uint32_t u = v << 25;
    if (v > 64) u |= ((v & 63u) * 532610u) | ((v & 63u) >> 5);
    return fromUnsigned32(u);
}

double from14Bit(std::uint32_t lsb, std::uint32_t msb) {
    const std::uint32_t t = (lsb & 127u) | ((msb & 127u) << 7);
    std::uint32_t u = t << 18;
    if (t > 8192) u |= ((t & 8191u) << 5) | ((t >> 8) & 31u);
    return fromUnsigned32(u);
}

Event makeEvent(uint16 type, int32 sampleOffset) {
    Event event{};
    event.busIndex = 0;
    event.sampleOffset = sampleOffset;
    event.ppqPosition = 0;
    event.flags = 0;
    event.type = type;
    return event;
}

template <typename Sample>
void copySamples(const float* from, Sample* to, int frames) {
    std::copy(from, from + frames, to);
}

template <typename Sample>
void narrowSamples(const Sample* from, float* to, int frames) {
    for (int i = 0; i < frames; ++i) to[i] = static_cast<float>(from[i]);
}

// The caller's channel pointer, or null where the port list has none.
float* callerChannel(const PortList& ports, std::size_t port, std::size_t channel) {
    if (port >= ports.size() || channel >= ports[port].size()) return nullptr;
    return ports[port][channel];
}

// The position in samples, rounded half away from zero; positions beyond the
// 64-bit range pin to its ends, where the conversion would be undefined.
std::int64_t saturatedSamples(double samples) {
    constexpr double kLimit = 0x1p63;
    if (std::isnan(samples)) return 0;
    if (!(samples < kLimit)) return std::numeric_limits<std::int64_t>::max();
    if (!(samples > -kLimit)) return std::numeric_limits<std::int64_t>::min();
    return std::llround(samples);
}

}  // namespace

bool Vst3Instance::processBlock(const std::vector<MidiMessage>& midi, float* left, float* right,
                                int frames) {
    TransportState transport;
    transport.playing = true;
    transport.cycleActive = false;
    transport.seconds = static_cast<double>(blockClock) / sampleRate;
    transport.quarterNotes = transport.seconds * 2;
    transport.barStart = 0;
    transport.tempo = 120;
    transport.rate = 1;
    transport.numerator = 4;
    transport.denominator = 4;
    transport.cycleStart = 0;
    transport.cycleEnd = 0;
    transport.sampleTime = blockClock;
    blockOutputs.front()[0] = left;
    blockOutputs.front()[1] = right;
    const bool ok = processAudio(midi, noParameters, transport, blockInputs, blockOutputs, frames);
    blockClock += frames;
    return ok;
}

bool Vst3Instance::processAudio(const std::vector<MidiMessage>& midi,
                                std::span<const ParameterPoint> parameters,
                                const TransportState& transport, const PortList& inputs,
                                const PortList& outputs, int frames) {
    const debug::CallOverlap::Scope scope(callOverlap, debug::CallOverlap::Side::audio, __func__);
    if (!outputs.empty() && frames < 1) return false;
    for (const auto& port : outputs) {
        for (float* channel : port) {
            if (channel != nullptr) std::fill(channel, channel + frames, 0.0f);
        }
    }
    if (frames < 1 || lifecycle != InstanceLifecycle::processing || frames > maxBlockSize) return false;

    resetBlockObjects();
    drainEdits();
    // Offsets outside the block would send a plug-in reading past its buffers.
    const auto clampOffset = [last = frames - 1](int32 offset) { return std::clamp(offset, 0, last); };
    inputChanges.addHostPoints(parameters.data(), parameters.size(), frames - 1);
    for (const MidiMessage& message : midi) convertMidi(message, clampOffset(message.sampleOffset));

    processData.numSamples = frames;
    fillProcessContext(transport);
    copyInputs(inputs, frames);
    clearOutputBuses(frames);
    // An exception must not unwind through the device's callback: the block
    // fails like one the plug-in refused, with the outputs left silent.
    try {
        if (processor->process(processData) != kResultOk) return false;
    } catch (...) {
        return false;
    }
    copyOutputs(outputs, frames);
    collectFeedback();
    return true;
}

void Vst3Instance::resetBlockObjects() {
    inputChanges.clear();
    outputChanges.clear();
    inputEvents.clear();
    outputEvents.clear();
}

void Vst3Instance::drainEdits() {
    handler->drainEdits([this](const Vst3Handler::Edit& edit) {
        inputChanges.addHostPoint(edit.id, edit.sampleOffset, edit.value);
    });
}

void Vst3Instance::convertMidi(const MidiMessage& message, int32 sampleOffset) {
    const std::uint8_t status = message.bytes[0];
    const std::uint8_t d1 = message.bytes[1];
    const std::uint8_t d2 = message.bytes[2];
    // Data bytes index the tables directly; a malformed message is dropped.
    if (d1 > 127 || d2 > 127) return;
    const auto channel = static_cast<std::size_t>(status & 15);
    const auto channel16 = static_cast<int16>(channel);
    const auto pitch = static_cast<int16>(d1);
    switch (status & 0xF0) {
        case 0x80:
            addNoteOff(channel16, pitch, static_cast<float>(from7Bit(d2)), sampleOffset);
            break;
        case 0x90:
            if (d2 == 0) {
                addNoteOff(channel16, pitch, 0.0f, sampleOffset);
            } else {
                addNoteOn(channel16, pitch, static_cast<float>(from7Bit(d2)), sampleOffset);
            }
            break;
        case 0xA0: {
            Event event = makeEvent(Event::kPolyPressureEvent, sampleOffset);
            event.polyPressure.channel = channel16;
            event.polyPressure.pitch = pitch;
            event.polyPressure.pressure = static_cast<float>(from7Bit(d2));
            event.polyPressure.noteId = -1;
            inputEvents.addEvent(event);
            break;
        }
        case 0xB0: {
            const ParamID id = controllerParameters[channel][d1];
            if (id != kNoParamId) inputChanges.addHostPoint(id, sampleOffset, from7Bit(d2));
            break;
        }
        case 0xC0:
            for (const auto& [id, steps] : programParameters[channel]) {
                inputChanges.addHostPoint(id, sampleOffset, std::min(static_cast<double>(d1) / steps, 1.0));
            }
            break;
        case 0xD0: {
            const ParamID id = controllerParameters[channel][kChannelPressureSlot];
            if (id != kNoParamId) inputChanges.addHostPoint(id, sampleOffset, from7Bit(d1));
            break;
        }
        case 0xE0: {
            const ParamID id = controllerParameters[channel][kPitchBendSlot];
            if (id != kNoParamId) inputChanges.addHostPoint(id, sampleOffset, from14Bit(d1, d2));
            break;
        }
        default:
            break;
    }
}

void Vst3Instance::addNoteOn(int16 channel, int16 pitch, float velocity, int32 sampleOffset) {
    NoteIdRing& ring = noteIds[static_cast<std::size_t>(channel)][static_cast<std::size_t>(pitch)];
    // A key struck more often than the ring holds ends its oldest note first.
    if (ring.count == kNoteIdsPerKey) addNoteOff(channel, pitch, 0.0f, sampleOffset);

    const int32 id = nextNoteId == std::numeric_limits<int32>::max() ? 1 : nextNoteId;
    nextNoteId = id + 1;
    ring.ids[(ring.head + ring.count) % kNoteIdsPerKey] = id;
    ++ring.count;

    Event event = makeEvent(Event::kNoteOnEvent, sampleOffset);
    event.noteOn.channel = channel;
    event.noteOn.pitch = pitch;
    event.noteOn.tuning = 0;
    event.noteOn.velocity = velocity;
    event.noteOn.length = 0;
    event.noteOn.noteId = id;
    inputEvents.addEvent(event);
}

void Vst3Instance::addNoteOff(int16 channel, int16 pitch, float velocity, int32 sampleOffset) {
    NoteIdRing& ring = noteIds[static_cast<std::size_t>(channel)][static_cast<std::size_t>(pitch)];
    int32 id = -1;
    if (ring.count > 0) {
        id = ring.ids[ring.head];
        ring.head = static_cast<std::uint8_t>((ring.head + 1) % kNoteIdsPerKey);
        --ring.count;
    }
    Event event = makeEvent(Event::kNoteOffEvent, sampleOffset);
    event.noteOff.channel = channel;
    event.noteOff.pitch = pitch;
    event.noteOff.velocity = velocity;
    event.noteOff.noteId = id;
    event.noteOff.tuning = 0;
    inputEvents.addEvent(event);
}

void Vst3Instance::fillProcessContext(const TransportState& transport) {
    processContext = ProcessContext{};
    processContext.sampleRate = sampleRate;
    processContext.tempo = transport.tempo;
    processContext.timeSigNumerator = transport.numerator;
    processContext.timeSigDenominator = transport.denominator;
    processContext.continousTimeSamples = transport.sampleTime;
    processContext.projectTimeSamples = saturatedSamples(sampleRate * transport.seconds);
    processContext.projectTimeMusic = transport.quarterNotes;
    processContext.barPositionMusic = transport.barStart;
    processContext.cycleStartMusic = transport.cycleStart;
    processContext.cycleEndMusic = transport.cycleEnd;
    uint32 state = kContextAlwaysValid;
    if (transport.playing) state |= ProcessContext::kPlaying;
    if (transport.cycleActive) state |= ProcessContext::kCycleActive | ProcessContext::kCycleValid;
    processContext.state = state;
}

void Vst3Instance::copyInputs(const PortList& inputs, int frames) {
    const auto count = static_cast<std::size_t>(frames);
    for (int32 bus = 0; bus < processData.numInputs; ++bus) {
        AudioBusBuffers& buffers = processData.inputs[bus];
        buffers.silenceFlags = 0;
        for (int32 channel = 0; channel < buffers.numChannels; ++channel) {
            const float* from =
                callerChannel(inputs, static_cast<std::size_t>(bus), static_cast<std::size_t>(channel));
            if (sampleSize == kSample64) {
                Sample64* to = buffers.channelBuffers64[channel];
                if (from != nullptr) copySamples(from, to, frames);
                else std::fill_n(to, count, 0.0);
            } else {
                Sample32* to = buffers.channelBuffers32[channel];
                if (from != nullptr) copySamples(from, to, frames);
                else std::fill_n(to, count, 0.0f);
            }
        }
    }
}

void Vst3Instance::clearOutputBuses(int frames) {
    const auto count = static_cast<std::size_t>(frames);
    for (int32 bus = 0; bus < processData.numOutputs; ++bus) {
        AudioBusBuffers& buffers = processData.outputs[bus];
        buffers.silenceFlags = 0;
        for (int32 channel = 0; channel < buffers.numChannels; ++channel) {
            if (sampleSize == kSample64) std::fill_n(buffers.channelBuffers64[channel], count, 0.0);
            else std::fill_n(buffers.channelBuffers32[channel], count, 0.0f);
        }
    }
}

void Vst3Instance::copyOutputs(const PortList& outputs, int frames) const {
    const std::size_t ports = std::min(static_cast<std::size_t>(std::max(processData.numOutputs, 0)),
                                       outputs.size());
    for (std::size_t port = 0; port < ports; ++port) {
        const AudioBusBuffers& buffers = processData.outputs[port];
        if (buffers.numChannels < 1) continue;
        for (std::size_t channel = 0; channel < outputs[port].size(); ++channel) {
            float* to = outputs[port][channel];
            if (to == nullptr) continue;
            // A bus with fewer channels than the port repeats its last one,
            // so a mono bus feeds every channel of the caller's port.
            const auto source = static_cast<int32>(
                std::min(channel, static_cast<std::size_t>(buffers.numChannels - 1)));
            // The caller's buffer was zeroed on entry; a silent channel stays so.
            if (source < 64 && (buffers.silenceFlags >> source & 1u) != 0) continue;
            if (sampleSize == kSample64) narrowSamples(buffers.channelBuffers64[source], to, frames);
            else std::copy_n(buffers.channelBuffers32[source], frames, to);
        }
    }
}

}  // namespace vell

#include "core/test_processor.h"

#include <algorithm>
#include <cmath>

#include "bundle/state_stream.h"
#include "core/hostile_calls.h"
#include "core/parameter_cursor.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/vstspeaker.h"

namespace vell::testplugins {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// An audio bus of any width: a speaker arrangement cannot describe more than
// 64 channels, so the channel count is reported on its own.
class CountedAudioBus : public AudioBus {
public:
    CountedAudioBus(const TChar* busName, BusType type, int32 channels)
        : AudioBus(busName, type, BusInfo::kDefaultActive, arrangementFor(channels)),
          channelCount(channels) {}

    bool getInfo(BusInfo& info) override {
        bool ok = AudioBus::getInfo(info);
        info.channelCount = channelCount;
        return ok;
    }

    static SpeakerArrangement arrangementFor(int32 channels) {
        if (channels == 1) return SpeakerArr::kMono;
        if (channels == 2) return SpeakerArr::kStereo;
        return channels >= 64 ? ~SpeakerArrangement{0} : (SpeakerArrangement{1} << channels) - 1;
    }

private:
    int32 channelCount;
};

template <typename Sample>
Sample* channelOf(const AudioBusBuffers& bus, int32 channel) {
    Sample** buffers = nullptr;
    if constexpr (sizeof(Sample) == sizeof(Sample64))
        buffers = bus.channelBuffers64;
    else
        buffers = bus.channelBuffers32;
    if (buffers == nullptr || channel < 0 || channel >= bus.numChannels) return nullptr;
    return buffers[channel];
}

template <typename Sample>
void silenceBus(const AudioBusBuffers& bus, int32 frames) {
    for (int32 c = 0; c < bus.numChannels; ++c) {
        if (Sample* out = channelOf<Sample>(bus, c)) std::fill(out, out + frames, Sample{0});
    }
}

bool noteBefore(const auto& a, const auto& b) { return a.offset < b.offset; }

}  // namespace

TestProcessor::TestProcessor(const ClassProfile& classProfile)
    : profile(classProfile), setup(classProfile), config(setup.defaults) {
    if (profile.controller != nullptr) {
        TUID cid;
        std::memcpy(cid, profile.controller->tag, sizeof cid);
        setControllerClass(FUID::fromTUID(cid));
    }
}

tresult PLUGIN_API TestProcessor::initialize(FUnknown* context) {
    actOutCall(profile, config, "initialize");
    tresult result = Component::initialize(context);
    if (result != kResultOk) return result;
    recorder.setEnabled(config.record != 0);
    buildBuses();
    return kResultOk;
}

void TestProcessor::buildBuses() {
    removeAudioBusses();
    removeEventBusses();
    if (config.inputChannels > 0)
        audioInputs.push_back(
            IPtr<Bus>(new CountedAudioBus(u"Input", kMain, static_cast<int32>(config.inputChannels)), false));
    if (config.sidechainChannels > 0)
        audioInputs.push_back(IPtr<Bus>(
            new CountedAudioBus(u"Side-chain", kAux, static_cast<int32>(config.sidechainChannels)), false));
    if (config.outputChannels > 0)
        audioOutputs.push_back(IPtr<Bus>(
            new CountedAudioBus(u"Output", kMain, static_cast<int32>(config.outputChannels)), false));
    if (profile.eventInput) eventInputs.push_back(IPtr<Bus>(new EventBus(u"Events", kMain, 0, 16), false));
}

tresult PLUGIN_API TestProcessor::activateBus(MediaType type, BusDirection dir, int32 index, TBool state) {
    recorder.recordLifecycle(Lifecycle::kActivateBus, type, dir, index, state);
    return Component::activateBus(type, dir, index, state);
}

tresult PLUGIN_API TestProcessor::setActive(TBool state) {
    recorder.recordLifecycle(Lifecycle::kSetActive, state);
    actOutCall(profile, config, "setActive", state ? kCallActivate : kCallNone);
    if (state && config.failActivate) return kResultFalse;
    if (state) {
        // Sized for the buses as they are now: a later setState that changes
        // them takes effect with the next activation.
        std::size_t channels = profile.signal == Signal::kGainDelay ? config.outputChannels : 0;
        delays.prepare(channels, kMaxAppliedLatency + 1);
        voice.reset();
        audioBlocks = 0;
    }
    return kResultOk;
}

tresult PLUGIN_API TestProcessor::setState(IBStream* state) {
    std::string bytes;
    if (!readStream(state, bytes)) return kResultFalse;
    PluginConfig candidate = setup.defaults;
    if (!parseConfig(leadingText(bytes), setup.parameterIds(), candidate) || candidate.refuseState)
        return kResultFalse;
    actOutCall(profile, candidate, "setState", kCallSetState);
    config = candidate;
    // The latency key is what the processor reports; its parameter follows it.
    if (int index = setup.indexOf(param::kLatency); index >= 0 && config.latency <= kMaxAppliedLatency)
        config.parameters[static_cast<std::size_t>(index)] =
            static_cast<double>(config.latency) / kMaxAppliedLatency;
    recorder.setEnabled(config.record != 0);
    recorder.clear();
    recorder.recordLifecycle(Lifecycle::kSetState, 1);
    buildBuses();
    return kResultOk;
}

tresult PLUGIN_API TestProcessor::getState(IBStream* state) {
    actOutCall(profile, config, "getState", kCallGetState);
    const std::lock_guard lock(stateMutex);
    if (config.failGetState) return kResultFalse;
    std::string bytes = formatConfig(config, setup.defaults, setup.parameterIds());
    if (recorder.enabled()) {
        bytes += '\0';
        recorder.appendTo(bytes);
    }
    return writeStream(state, bytes) ? kResultOk : kResultFalse;
}

tresult PLUGIN_API TestProcessor::setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                     SpeakerArrangement* outputs, int32 numOuts) {
    // Only the arrangement the plug-in already has is accepted.
    auto matches = [](const BusList& buses, const SpeakerArrangement* arrangements, int32 count) {
        if (count != static_cast<int32>(buses.size())) return false;
        for (int32 i = 0; i < count; ++i) {
            auto* bus = static_cast<AudioBus*>(buses[static_cast<std::size_t>(i)].get());
            if (arrangements == nullptr || bus->getArrangement() != arrangements[i]) return false;
        }
        return true;
    };
    return matches(audioInputs, inputs, numIns) && matches(audioOutputs, outputs, numOuts) ? kResultTrue
                                                                                           : kResultFalse;
}

tresult PLUGIN_API TestProcessor::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) {
    BusList* buses = getBusList(kAudio, dir);
    if (buses == nullptr || index < 0 || index >= static_cast<int32>(buses->size())) return kInvalidArgument;
    arr = static_cast<AudioBus*>(buses->at(static_cast<std::size_t>(index)).get())->getArrangement();
    return kResultTrue;
}

tresult PLUGIN_API TestProcessor::canProcessSampleSize(int32 symbolicSampleSize) {
    bool both = config.sampleSizes == kSampleSizesBoth;
    bool supported = symbolicSampleSize == kSample32   ? both || config.sampleSizes == kSampleSizes32
                     : symbolicSampleSize == kSample64 ? both || config.sampleSizes == kSampleSizes64
                                                       : false;
    return supported ? kResultTrue : kResultFalse;
}

uint32 PLUGIN_API TestProcessor::getLatencySamples() { return config.latency; }

uint32 PLUGIN_API TestProcessor::getTailSamples() { return config.tail; }

tresult PLUGIN_API TestProcessor::setupProcessing(ProcessSetup& processSetup) {
    recorder.recordSetup(processSetup);
    actOutCall(profile, config, "setupProcessing");
    if (config.failSetupProcessing || canProcessSampleSize(processSetup.symbolicSampleSize) != kResultTrue)
        return kResultFalse;
    return kResultOk;
}

tresult PLUGIN_API TestProcessor::setProcessing(TBool state) {
    recorder.recordLifecycle(Lifecycle::kSetProcessing, state);
    if (config.setProcessing == kAnswerNotImplemented) return kNotImplemented;
    if (state && config.setProcessing == kAnswerFail) return kResultFalse;
    return kResultOk;
}

tresult PLUGIN_API TestProcessor::process(ProcessData& data) {
    if (data.numSamples < 0) return kInvalidArgument;
    const std::lock_guard lock(stateMutex);
    recorder.beginBlock(data);
    readParameters(data);
    readEvents(data);
    recorder.endBlock();
    actOutCall(profile, config, "process", data.numSamples > 0 ? kCallProcess : kCallNone);
    if (data.numSamples == 0) return kResultOk;  // a parameter flush without audio
    if (config.failProcessAfter != kNever && audioBlocks >= config.failProcessAfter) return kResultFalse;
    ++audioBlocks;
    if (data.symbolicSampleSize == kSample64)
        render<Sample64>(data);
    else
        render<Sample32>(data);
    if (config.silenceFlags) {
        for (int32 b = 0; b < data.numOutputs; ++b) {
            int32 channels = data.outputs[b].numChannels;
            data.outputs[b].silenceFlags = channels >= 64 ? ~uint64{0} : (uint64{1} << channels) - 1;
        }
    }
    overReleaseLentObjects(profile, config, data);
    return kResultOk;
}

double TestProcessor::parameter(ParamID id, double fallback) const {
    int index = setup.indexOf(id);
    return index < 0 ? fallback : config.parameters[static_cast<std::size_t>(index)];
}

void TestProcessor::readParameters(ProcessData& data) {
    gainQueue = nullptr;
    bypassQueue = nullptr;
    gainAtStart = parameter(param::kGain, 0.5);
    bypassAtStart = parameter(param::kBypass, 0);
    IParameterChanges* changes = data.inputParameterChanges;
    if (changes == nullptr) return;
    int32 queues = changes->getParameterCount();
    for (int32 q = 0; q < queues; ++q) {
        IParamValueQueue* queue = changes->getParameterData(q);
        if (queue == nullptr) continue;
        ParamID id = queue->getParameterId();
        int32 points = queue->getPointCount();
        int32 offset = 0;
        double value = 0;
        for (int32 p = 0; p < points; ++p) {
            if (queue->getPoint(p, offset, value) == kResultOk) recorder.recordPoint(id, q, offset, value);
        }
        int index = setup.indexOf(id);
        if (index < 0 || points == 0 || queue->getPoint(points - 1, offset, value) != kResultOk) continue;
        // Gain and bypass act sample by sample in the signal, from their values
        // at the block's start; the state saves every parameter's last value.
        if (id == param::kGain) gainQueue = queue;
        if (id == param::kBypass) bypassQueue = queue;
        if (id == param::kLatency)
            config.latency = static_cast<uint32>(std::lround(value * kMaxAppliedLatency));
        config.parameters[static_cast<std::size_t>(index)] = value;
        reportOutputs(data, id, offset, value);
    }
}

void TestProcessor::reportOutputs(ProcessData& data, ParamID id, int32 offset, double value) {
    IParameterChanges* outputs = data.outputParameterChanges;
    if (outputs == nullptr) return;
    ParamID reported = kNoParamId;
    double reportedValue = 0;
    if (id == param::kInput && setup.indexOf(param::kEcho) >= 0) {
        reported = param::kEcho;
        reportedValue = value * 0.5;
    } else if (id == param::kSnapped && setup.indexOf(param::kSnapped) >= 0) {
        reported = param::kSnapped;
        reportedValue = std::round(value * 4) / 4;
    }
    if (reported == kNoParamId) return;
    int32 index = 0;
    if (IParamValueQueue* queue = outputs->addParameterData(reported, index))
        queue->addPoint(offset, reportedValue, index);
    int position = setup.indexOf(reported);
    config.parameters[static_cast<std::size_t>(position)] = reportedValue;
}

void TestProcessor::readEvents(ProcessData& data) {
    noteCount = 0;
    IEventList* events = data.inputEvents;
    if (events == nullptr) return;
    int32 count = events->getEventCount();
    for (int32 i = 0; i < count; ++i) {
        Event event{};
        if (events->getEvent(i, event) != kResultOk) continue;
        recorder.recordEvent(event);
        if (noteCount == notes.size()) continue;
        if (event.type == Event::kNoteOnEvent) {
            notes[noteCount++] = NoteChange{event.sampleOffset,    true,
                                            event.noteOn.channel,  event.noteOn.pitch,
                                            event.noteOn.velocity, event.noteOn.noteId};
        } else if (event.type == Event::kNoteOffEvent) {
            notes[noteCount++] = NoteChange{event.sampleOffset,     false,
                                            event.noteOff.channel,  event.noteOff.pitch,
                                            event.noteOff.velocity, event.noteOff.noteId};
        }
    }
    // Hosts normally send events in time order; a stable insertion sort keeps
    // that order for equal offsets and costs nothing when they do.
    for (std::size_t i = 1; i < noteCount; ++i) {
        NoteChange note = notes[i];
        std::size_t j = i;
        for (; j > 0 && noteBefore(note, notes[j - 1]); --j) notes[j] = notes[j - 1];
        notes[j] = note;
    }
}

void TestProcessor::applyNote(const NoteChange& note) {
    if (note.on)
        voice.noteOn(note.channel, note.pitch, note.velocity, note.noteId);
    else
        voice.noteOff(note.channel, note.pitch, note.noteId, config.tail);
}

template <typename Sample>
void TestProcessor::render(ProcessData& data) {
    for (int32 b = 1; b < data.numOutputs; ++b) silenceBus<Sample>(data.outputs[b], data.numSamples);
    if (data.numOutputs < 1 || config.transportProbe) {
        if (data.numOutputs >= 1) renderTransportProbe<Sample>(data);
        // Nothing of the class's signal to write, but the voice still follows its notes.
        for (std::size_t n = 0; n < noteCount; ++n) applyNote(notes[n]);
        return;
    }
    switch (profile.signal) {
        case Signal::kNoteLevels:
            renderInstrument<Sample>(data);
            break;
        case Signal::kGainDelay:
            renderEffect<Sample>(data);
            break;
        case Signal::kPassThrough:
            renderPassThrough<Sample>(data);
            break;
    }
}

template <typename Sample>
void TestProcessor::renderInstrument(ProcessData& data) {
    const AudioBusBuffers& out = data.outputs[0];
    Sample* left = channelOf<Sample>(out, 0);
    Sample* right = channelOf<Sample>(out, 1);
    for (int32 c = 2; c < out.numChannels; ++c) {
        if (Sample* extra = channelOf<Sample>(out, c)) std::fill(extra, extra + data.numSamples, Sample{0});
    }
    std::size_t next = 0;
    for (int32 i = 0; i < data.numSamples; ++i) {
        while (next < noteCount && notes[next].offset <= i) applyNote(notes[next++]);
        double level = voice.level();
        if (left != nullptr) left[i] = static_cast<Sample>(level * voice.velocity());
        if (right != nullptr) right[i] = static_cast<Sample>(level * voice.pitch());
        voice.advance();
    }
    while (next < noteCount) applyNote(notes[next++]);
}

template <typename Sample>
void TestProcessor::renderEffect(ProcessData& data) {
    const AudioBusBuffers& out = data.outputs[0];
    const AudioBusBuffers* main = data.numInputs > 0 ? &data.inputs[0] : nullptr;
    const Sample* side = data.numInputs > 1 ? channelOf<Sample>(data.inputs[1], 0) : nullptr;
    ParameterCursor gain(gainQueue, gainAtStart);
    ParameterCursor bypass(bypassQueue, bypassAtStart);
    std::size_t delay = config.latency <= kMaxAppliedLatency ? config.latency : 0;
    int32 channels = std::min(out.numChannels, static_cast<int32>(delays.channels()));
    for (int32 c = channels; c < out.numChannels; ++c) {
        if (Sample* extra = channelOf<Sample>(out, c)) std::fill(extra, extra + data.numSamples, Sample{0});
    }
    for (int32 i = 0; i < data.numSamples; ++i) {
        double g = 2.0 * gain.at(i);
        bool bypassed = bypass.at(i) >= 0.5;
        double sideSample = side != nullptr ? static_cast<double>(side[i]) : 0.0;
        for (int32 c = 0; c < channels; ++c) {
            const Sample* in = main != nullptr ? channelOf<Sample>(*main, c) : nullptr;
            double x = in != nullptr ? static_cast<double>(in[i]) : 0.0;
            double y =
                delays.process(static_cast<std::size_t>(c), bypassed ? x : (x + sideSample) * g, delay);
            if (Sample* o = channelOf<Sample>(out, c)) o[i] = static_cast<Sample>(y);
        }
        delays.advance();
    }
}

template <typename Sample>
void TestProcessor::renderPassThrough(ProcessData& data) {
    const AudioBusBuffers& out = data.outputs[0];
    for (int32 c = 0; c < out.numChannels; ++c) {
        Sample* o = channelOf<Sample>(out, c);
        if (o == nullptr) continue;
        const Sample* in = data.numInputs > 0 ? channelOf<Sample>(data.inputs[0], c) : nullptr;
        if (in != nullptr)
            std::copy(in, in + data.numSamples, o);
        else
            std::fill(o, o + data.numSamples, Sample{0});
    }
}

template <typename Sample>
void TestProcessor::renderTransportProbe(ProcessData& data) {
    const AudioBusBuffers& out = data.outputs[0];
    const double tempo = data.processContext != nullptr ? data.processContext->tempo : 0.0;
    for (int32 c = 0; c < out.numChannels; ++c) {
        Sample* o = channelOf<Sample>(out, c);
        if (o == nullptr) continue;
        for (int32 i = 0; i < data.numSamples; ++i) {
            o[i] = c == 0 ? static_cast<Sample>(tempo) : c == 1 ? static_cast<Sample>(i) : Sample{0};
        }
    }
}

FUnknown* createTestProcessor(const void* context) {
    const auto& profile = *static_cast<const ClassProfile*>(context);
    const ProfileSetup setup(profile);
    if (!setup.valid) return nullptr;
    actOutCall(profile, setup.defaults, "create", kCallCreate);
    return static_cast<IAudioProcessor*>(new TestProcessor(profile));
}

}  // namespace vell::testplugins

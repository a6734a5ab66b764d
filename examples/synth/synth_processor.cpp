/*
 * Turns note events and parameter changes into stereo audio from a fixed set of voices. The
 * normalized values are the master copy; the patch in seconds, hertz and cents is derived from
 * them and handed to the voices. Each block takes its parameters first, then renders the stretch
 * up to each event before applying it, and finally softens the mix. The host sets the sample rate
 * through setupProcessing before it activates and processes.
 */
#include "synth_processor.h"

#include <algorithm>
#include <cmath>

#include "bundle/state_stream.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "synth_state.h"
#include "test_plugins.h"

namespace vell::example {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Maps knob positions to the units the voices work in; a detune of 0.4 becomes 12 cents. The
// envelope lists are positional: attack, decay, sustain, release.
Patch patchFor(const ParameterValues& values) {
    Patch patch;
    patch.cutoffHz = cutoffHz(values[kCutoff]);
    patch.resonance = values[kResonance];
    patch.envelopeAmount = values[kEnvelopeAmount];
    patch.detuneCents = detuneCents(values[kDetune]);
    patch.volume = values[kVolume];
    patch.amplitude = {attackSeconds(values[kAttack]), decaySeconds(values[kDecay]), values[kSustain],
                       releaseSeconds(values[kRelease])};
    // The filter opens a little faster than the sound swells and settles lower,
    // which gives each note a soft attack of brightness.
    patch.filter = {attackSeconds(values[kAttack]) * 0.7, decaySeconds(values[kDecay]) * 0.8,
                    values[kSustain] * 0.4, releaseSeconds(values[kRelease])};
    return patch;
}

// A gentle saturation (a rational approximation of tanh) that keeps chords
// from clipping harshly.
float soften(float x) {
    // The curve reaches exactly 1 at x = 3 (3 * 36 / 108), so the limit joins it without a step.
    // Beyond that the ratio would grow past 1 again.
    if (x > 3.0f) return 1.0f;
    if (x < -3.0f) return -1.0f;
    return x * (27.0f + x * x) / (27.0f + 9.0f * x * x);
}

}  // namespace

SynthProcessor::SynthProcessor() {
    TUID cid;
    // The host reads this class id from the component to find the controller that belongs to it.
    std::memcpy(cid, testplugins::kExampleSynthController.tag, sizeof cid);
    setControllerClass(FUID::fromTUID(cid));
    // The patch must match the default values even if no state or parameter change ever arrives.
    patch = patchFor(values);
}

tresult PLUGIN_API SynthProcessor::initialize(FUnknown* context) {
    tresult result = Component::initialize(context);
    if (result != kResultOk) return result;
    // Passing false lets the pointer take over the new object's first reference; adding another
    // would leak the bus.
    audioOutputs.push_back(
        IPtr<Bus>(new AudioBus(u"Output", kMain, BusInfo::kDefaultActive, SpeakerArr::kStereo), false));
    eventInputs.push_back(IPtr<Bus>(new EventBus(u"Notes", kMain, 0, 16), false));
    return kResultOk;
}

tresult PLUGIN_API SynthProcessor::setActive(TBool state) {
    if (state) {
        // Fresh voices on activation keep notes from an earlier run from sounding on; deactivation
        // needs no work.
        for (SynthVoice& voice : voices) voice = SynthVoice{};
    }
    return kResultOk;
}

tresult PLUGIN_API SynthProcessor::setState(IBStream* state) {
    std::string bytes;
    // A failed parse leaves the values as they were, so they still agree with the patch.
    if (!testplugins::readStream(state, bytes) || !parseSynthState(bytes, values)) return kResultFalse;
    patch = patchFor(values);
    return kResultOk;
}

tresult PLUGIN_API SynthProcessor::getState(IBStream* state) {
    return testplugins::writeStream(state, formatSynthState(values)) ? kResultOk : kResultFalse;
}

tresult PLUGIN_API SynthProcessor::setBusArrangements(SpeakerArrangement*, int32 numIns,
                                                      SpeakerArrangement* outputs, int32 numOuts) {
    return numIns == 0 && numOuts == 1 && outputs != nullptr && outputs[0] == SpeakerArr::kStereo
               ? kResultTrue
               : kResultFalse;
}

tresult PLUGIN_API SynthProcessor::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) {
    if (dir != kOutput || index != 0) return kInvalidArgument;
    arr = SpeakerArr::kStereo;
    return kResultTrue;
}

tresult PLUGIN_API SynthProcessor::canProcessSampleSize(int32 symbolicSampleSize) {
    return symbolicSampleSize == kSample32 ? kResultTrue : kResultFalse;
}

tresult PLUGIN_API SynthProcessor::setupProcessing(ProcessSetup& setup) {
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones.
    if (setup.symbolicSampleSize != kSample32 || !(setup.sampleRate > 0)) return kResultFalse;
    sampleRate = setup.sampleRate;
    return kResultOk;
}

uint32 PLUGIN_API SynthProcessor::getTailSamples() {
    return static_cast<uint32>(std::ceil(patch.amplitude.releaseSeconds * sampleRate));
}

tresult PLUGIN_API SynthProcessor::process(ProcessData& data) {
    // This comes before the early return because a host may send parameter changes in a call
    // without samples or outputs.
    readParameters(data);
    if (data.numSamples <= 0 || data.numOutputs < 1 || data.outputs[0].numChannels < 2) return kResultOk;
    float* left = data.outputs[0].channelBuffers32[0];
    float* right = data.outputs[0].channelBuffers32[1];
    std::fill(left, left + data.numSamples, 0.0f);
    std::fill(right, right + data.numSamples, 0.0f);
    int32 position = 0;
    if (IEventList* events = data.inputEvents) {
        int32 count = events->getEventCount();
        for (int32 i = 0; i < count; ++i) {
            Event event{};
            if (events->getEvent(i, event) != kResultOk) continue;
            // Clamping to the current position keeps time from running backwards: after an event
            // at 10, one marked 5 also takes effect at 10. The upper limit keeps rendering inside
            // the block.
            int32 offset = std::clamp(event.sampleOffset, position, data.numSamples);
            renderVoices(left, right, position, offset);
            position = offset;
            applyEvent(event);
        }
    }
    // Renders what remains after the last event, or the whole block if there were none.
    renderVoices(left, right, position, data.numSamples);
    for (int32 i = 0; i < data.numSamples; ++i) {
        left[i] = soften(left[i]);
        right[i] = soften(right[i]);
    }
    // No channel is flagged as silent, so the host has to read both buffers.
    data.outputs[0].silenceFlags = 0;
    return kResultOk;
}

void SynthProcessor::readParameters(ProcessData& data) {
    IParameterChanges* changes = data.inputParameterChanges;
    if (changes == nullptr) return;
    bool changed = false;
    for (int32 q = 0; q < changes->getParameterCount(); ++q) {
        IParamValueQueue* queue = changes->getParameterData(q);
        if (queue == nullptr || queue->getParameterId() >= kParameterCount) continue;
        int32 offset = 0;
        double value = 0;
        // Only the last point of a queue counts: with 0.2 at sample 0 and 0.8 at sample 40, the
        // whole block uses 0.8.
        if (queue->getPointCount() > 0 &&
            queue->getPoint(queue->getPointCount() - 1, offset, value) == kResultOk) {
            values[queue->getParameterId()] = std::clamp(value, 0.0, 1.0);
            changed = true;
        }
    }
    if (!changed) return;
    patch = patchFor(values);
    // Sounding voices take their settings from here; without this call only later notes would be
    // configured with the new patch.
    for (SynthVoice& voice : voices) voice.configure(patch, sampleRate);
}

void SynthProcessor::applyEvent(const Event& event) {
    // A note-on with velocity 0 counts as a note-off, as in MIDI.
    if (event.type == Event::kNoteOnEvent && event.noteOn.velocity > 0)
        noteOn(event.noteOn);
    else if (event.type == Event::kNoteOnEvent)
        noteOff(event.noteOn.channel, event.noteOn.pitch, event.noteOn.noteId);
    else if (event.type == Event::kNoteOffEvent)
        noteOff(event.noteOff.channel, event.noteOff.pitch, event.noteOff.noteId);
}

void SynthProcessor::noteOff(int16 channel, int16 pitch, int32 noteId) {
    for (SynthVoice& voice : voices) {
        // Voices already releasing are passed over, so a repeated note-off does not release them
        // again. The loop goes on after a match, since several held voices may match.
        if (voice.active() && !voice.releasing() && voice.matches(channel, pitch, noteId)) voice.release();
    }
}

void SynthProcessor::noteOn(const NoteOnEvent& note) {
    freeVoice().start(note.channel, note.pitch, note.velocity, note.tuning, note.noteId, ++notesStarted,
                      patch, sampleRate);
}

SynthVoice& SynthProcessor::freeVoice() {
    // An idle voice if there is one, else the quietest releasing voice, else
    // the oldest note.
    SynthVoice* best = nullptr;
    // A releasing voice displaces any held candidate, and from then on only a quieter releasing
    // one can replace it. Held notes are compared by order only while no releasing voice has
    // turned up. With at least one voice in the array, best is set by the end.
    for (SynthVoice& voice : voices) {
        if (!voice.active()) return voice;
        if (voice.releasing() &&
            (best == nullptr || !best->releasing() || voice.loudness() < best->loudness()))
            best = &voice;
        else if (best == nullptr || (!best->releasing() && voice.order() < best->order()))
            best = &voice;
    }
    return *best;
}

void SynthProcessor::renderVoices(float* left, float* right, int32 from, int32 to) {
    // Events at the same offset leave an empty stretch between them, which needs no rendering.
    if (to <= from) return;
    for (SynthVoice& voice : voices) {
        if (voice.active()) voice.render(left + from, right + from, to - from, patch, sampleRate);
    }
}

// The class reaches FUnknown through both of its bases, so the cast has to name one of them. The
// caller receives the object's first reference.
FUnknown* createSynthProcessor(const void*) { return static_cast<IAudioProcessor*>(new SynthProcessor()); }

}  // namespace vell::example

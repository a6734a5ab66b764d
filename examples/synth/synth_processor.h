// The example synth's audio processor: sixteen voices, sample-accurate
// notes, parameters applied at block boundaries.
#pragma once

#include <array>

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "public.sdk/source/vst/vstcomponent.h"
#include "synth_parameters.h"
#include "synth_voice.h"

namespace vell::example {

// VST3 interfaces have no virtual destructor by design (objects delete
// themselves in release()), which -Wnon-virtual-dtor would flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class SynthProcessor : public Steinberg::Vst::Component, public Steinberg::Vst::IAudioProcessor {
public:
    SynthProcessor();

    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) override;

    Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs,
                                                     Steinberg::int32 numIns,
                                                     Steinberg::Vst::SpeakerArrangement* outputs,
                                                     Steinberg::int32 numOuts) override;
    Steinberg::tresult PLUGIN_API getBusArrangement(Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                                    Steinberg::Vst::SpeakerArrangement& arr) override;
    Steinberg::tresult PLUGIN_API canProcessSampleSize(Steinberg::int32 symbolicSampleSize) override;
    // Notes sound at their own offset within the block, so there is no delay for the host to
    // compensate.
    Steinberg::uint32 PLUGIN_API getLatencySamples() override { return 0; }
    Steinberg::tresult PLUGIN_API setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult PLUGIN_API setProcessing(Steinberg::TBool) override { return Steinberg::kResultOk; }
    Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;

    // Component does not know IAudioProcessor, so the interface query is extended here and passes
    // everything else on to Component. Reference counting goes to Component as well, which gives
    // both bases one shared count.
    OBJ_METHODS(SynthProcessor, Steinberg::Vst::Component)
    DEFINE_INTERFACES
    DEF_INTERFACE(Steinberg::Vst::IAudioProcessor)
    END_DEFINE_INTERFACES(Steinberg::Vst::Component)
    REFCOUNT_METHODS(Steinberg::Vst::Component)

private:
    // Runs once per block before any event, so notes started in that block already use the new
    // patch.
    void readParameters(Steinberg::Vst::ProcessData& data);
    void applyEvent(const Steinberg::Vst::Event& event);
    void noteOn(const Steinberg::Vst::NoteOnEvent& note);
    void noteOff(Steinberg::int16 channel, Steinberg::int16 pitch, Steinberg::int32 noteId);
    // Covers samples from up to but not including to, counted from the start of the block.
    void renderVoices(float* left, float* right, Steinberg::int32 from, Steinberg::int32 to);
    // Never fails: when all voices are busy, it returns one that is still sounding, and the caller
    // restarts it.
    SynthVoice& freeVoice();

    // Normalized, 0 to 1, indexed by ParameterId. Code that changes these must rebuild patch from
    // them.
    ParameterValues values = defaultParameterValues();
    Patch patch;
    // Holds until setupProcessing supplies the host's rate.
    double sampleRate = 48000;
    // The size is the polyphony: a seventeenth simultaneous note takes over a voice.
    std::array<SynthVoice, 16> voices{};
    // Raised before each start, so the first note gets 1 and a lower order means an older note.
    std::uint64_t notesStarted = 0;
};

#pragma GCC diagnostic pop

Steinberg::FUnknown* createSynthProcessor(const void* context);

}  // namespace vell::example

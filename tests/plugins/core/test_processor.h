// The processor half of every test class: buses, sample sizes, latency and
// tail, faults and recording all come from its configuration; the signal
// from its profile.
#pragma once

#include <array>
#include <mutex>
#include <string>

#include "core/call_recorder.h"
#include "core/class_profile.h"
#include "core/delay_lines.h"
#include "core/test_voice.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "public.sdk/source/vst/vstcomponent.h"

namespace vell::testplugins {

// VST3 interfaces have no virtual destructor by design (objects delete
// themselves in release()), which -Wnon-virtual-dtor would flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TestProcessor : public Steinberg::Vst::Component, public Steinberg::Vst::IAudioProcessor {
public:
    explicit TestProcessor(const ClassProfile& classProfile);

    // IComponent
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API activateBus(Steinberg::Vst::MediaType type,
                                              Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                              Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) override;

    // IAudioProcessor
    Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs,
                                                     Steinberg::int32 numIns,
                                                     Steinberg::Vst::SpeakerArrangement* outputs,
                                                     Steinberg::int32 numOuts) override;
    Steinberg::tresult PLUGIN_API getBusArrangement(Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                                    Steinberg::Vst::SpeakerArrangement& arr) override;
    Steinberg::tresult PLUGIN_API canProcessSampleSize(Steinberg::int32 symbolicSampleSize) override;
    Steinberg::uint32 PLUGIN_API getLatencySamples() override;
    Steinberg::tresult PLUGIN_API setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult PLUGIN_API setProcessing(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;

    OBJ_METHODS(TestProcessor, Steinberg::Vst::Component)
    DEFINE_INTERFACES
    DEF_INTERFACE(Steinberg::Vst::IAudioProcessor)
    END_DEFINE_INTERFACES(Steinberg::Vst::Component)
    REFCOUNT_METHODS(Steinberg::Vst::Component)

private:
    struct NoteChange {
        Steinberg::int32 offset;
        bool on;
        Steinberg::int16 channel;
        Steinberg::int16 pitch;
        float velocity;
        Steinberg::int32 noteId;
    };

    void buildBuses();
    void readParameters(Steinberg::Vst::ProcessData& data);
    void readEvents(Steinberg::Vst::ProcessData& data);
    template <typename Sample>
    void render(Steinberg::Vst::ProcessData& data);
    template <typename Sample>
    void renderInstrument(Steinberg::Vst::ProcessData& data);
    template <typename Sample>
    void renderEffect(Steinberg::Vst::ProcessData& data);
    template <typename Sample>
    void renderPassThrough(Steinberg::Vst::ProcessData& data);
    template <typename Sample>
    void renderTransportProbe(Steinberg::Vst::ProcessData& data);
    void applyNote(const NoteChange& note);
    void reportOutputs(Steinberg::Vst::ProcessData& data, Steinberg::Vst::ParamID id, Steinberg::int32 offset,
                       double value);
    double parameter(Steinberg::Vst::ParamID id, double fallback) const;

    const ClassProfile& profile;
    const ProfileSetup setup;
    // A host may save while blocks are processed (the VST3 call sequence
    // allows getState in the processing state): the save and a block take
    // turns on what both read and write.
    std::mutex stateMutex;
    PluginConfig config;
    CallRecorder recorder;
    TestVoice voice;
    DelayLines delays;
    Steinberg::uint32 audioBlocks = 0;

    // Per block, filled by readParameters and readEvents; fixed capacity.
    Steinberg::Vst::IParamValueQueue* gainQueue = nullptr;
    Steinberg::Vst::IParamValueQueue* bypassQueue = nullptr;
    double gainAtStart = 0.5;
    double bypassAtStart = 0;
    std::array<NoteChange, 2048> notes{};
    std::size_t noteCount = 0;
};
#pragma GCC diagnostic pop

}  // namespace vell::testplugins

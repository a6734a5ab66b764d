#pragma once

#include <vector>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

namespace vell::vst3 {

// ProcessData that owns its audio buffers: one AudioBusBuffers per audio bus
// of the component, each channel with a buffer of the prepared size. The
// parameter changes, event lists and process context stay the caller's.
//
// Thread: control. prepare and unprepare allocate and free. The object
// points into itself and is never copied or moved.
class HostProcessData : public Steinberg::Vst::ProcessData {
public:
    HostProcessData() = default;
    ~HostProcessData() = default;
    HostProcessData(const HostProcessData&) = delete;
    HostProcessData& operator=(const HostProcessData&) = delete;

    // Sizes the buses from the component's audio buses (channel counts from
    // getBusInfo; a bus whose info fails gets no channels) with buffers of
    // bufferSamples samples of the given symbolic sample size, zeroed; with
    // bufferSamples 0 the channel pointers are null for the caller to fill.
    // Sets numInputs, numOutputs and symbolicSampleSize, not numSamples.
    // False for an unknown sample size, a negative size or when memory runs
    // out; the object is then unprepared.
    bool prepare(Steinberg::Vst::IComponent& component, Steinberg::int32 bufferSamples,
                 Steinberg::int32 sampleSize);
    // Frees every buffer; inputs and outputs become null.
    void unprepare();

private:
    struct Buses {
        std::vector<Steinberg::Vst::AudioBusBuffers> buffers;
        std::vector<Steinberg::Vst::Sample32*> channels32;
        std::vector<Steinberg::Vst::Sample64*> channels64;
        std::vector<Steinberg::Vst::Sample32> samples32;
        std::vector<Steinberg::Vst::Sample64> samples64;
    };

    static void build(Steinberg::Vst::IComponent& component, Steinberg::Vst::BusDirection direction,
                      std::size_t bufferSamples, Steinberg::int32 sampleSize, Buses& buses);

    Buses inputBuses, outputBuses;
};

}  // namespace vell::vst3

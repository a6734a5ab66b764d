#pragma once

#include <vector>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

namespace Steinberg::Vst {

// ProcessData that owns its audio buffers: one AudioBusBuffers per audio bus
// of the component, each channel with a buffer of the prepared size. The
// parameter changes, event lists and process context stay the caller's.
//
// Control thread, not while processing: prepare and unprepare allocate and
// free. The object points into itself and is never copied or moved.
class HostProcessData : public ProcessData {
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
    bool prepare(IComponent& component, int32 bufferSamples, int32 sampleSize);
    // Frees every buffer; inputs and outputs become null.
    void unprepare();

private:
    struct Buses {
        std::vector<AudioBusBuffers> buffers;
        std::vector<Sample32*> channels32;
        std::vector<Sample64*> channels64;
        std::vector<Sample32> samples32;
        std::vector<Sample64> samples64;
    };

    static void build(IComponent& component, BusDirection direction, std::size_t bufferSamples,
                      int32 sampleSize, Buses& buses);

    Buses inputBuses, outputBuses;
};

}  // namespace Steinberg::Vst

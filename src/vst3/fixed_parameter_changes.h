#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <pluginterfaces/vst/ivstparameterchanges.h>

#include "vst3/hosting/funknown_impl.h"

namespace vell {

// One parameter's timed values for one block, in a fixed number of point
// slots sized before processing starts. Points stay in strictly increasing
// offset order with one value per offset (a later value at the same offset
// replaces the earlier one). Lent to the plug-in; its changes list owns it.
class FixedParameterQueue : public vst3::LentObject<Steinberg::Vst::IParamValueQueue> {
public:
    explicit FixedParameterQueue(std::size_t capacity);

    // Thread: audio; never allocates.
    void reset(Steinberg::Vst::ParamID parameterId);

    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    Steinberg::int32 PLUGIN_API getPointCount() override;
    Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                           Steinberg::Vst::ParamValue& value) override;
    Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset,
                                           Steinberg::Vst::ParamValue value,
                                           Steinberg::int32& index) override;

private:
    std::vector<std::pair<Steinberg::int32, Steinberg::Vst::ParamValue>> points;
    std::size_t count = 0;
    Steinberg::Vst::ParamID id = 0;
};

// The parameter changes of one block in either direction, with a fixed
// number of queues sized by prepare. The plug-in gets borrowed pointers to
// the queues (no reference added), as IParameterChanges specifies; the list
// itself is lent to the plug-in for each process call.
//
// prepare is Thread: control, while nothing processes; everything else is
// Thread: audio and never allocates.
class FixedParameterChanges
    : public vst3::LentObject<Steinberg::Vst::IParameterChanges> {
public:
    FixedParameterChanges() = default;

    // Drops every queue and creates queueCount new ones of pointsPerQueue
    // points each; no queue is in use afterwards. Allocates.
    void prepare(std::size_t queueCount, std::size_t pointsPerQueue);
    // Empties the list for the next block; the queues keep their capacity.
    void clear() { count = 0; }

    // One point from the host side: into the parameter's queue, or the next
    // free one; dropped silently when no queue is free or the queue is full.
    void addHostPoint(Steinberg::Vst::ParamID id, Steinberg::int32 sampleOffset,
                      Steinberg::Vst::ParamValue value);

    Steinberg::int32 PLUGIN_API getParameterCount() override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
    // The queue already used for `id`, else the next free one; null when
    // every queue is in use.
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(
        const Steinberg::Vst::ParamID& id, Steinberg::int32& index) override;

private:
    std::vector<std::unique_ptr<FixedParameterQueue>> queues;
    std::size_t count = 0;
};

}  // namespace vell

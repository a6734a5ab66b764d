#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <pluginterfaces/vst/ivstparameterchanges.h>

#include "core/parameter_point.h"
#include "vst3/hosting/funknown_impl.h"

namespace vell {

class FixedParameterChanges;

// One parameter's timed values for one block. Points stay in strictly
// increasing offset order with one value per offset (a later value at the
// same offset replaces the earlier one). The points live in its changes
// list's pool, or, for a run of the host's automation, in the caller's
// array, which the queue reads in place until something writes to it. Lent
// to the plug-in; its changes list owns it.
class FixedParameterQueue : public vst3::LentObject<Steinberg::Vst::IParamValueQueue> {
public:
    Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    Steinberg::int32 PLUGIN_API getPointCount() override;
    Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                           Steinberg::Vst::ParamValue& value) override;
    // kResultFalse when the queue holds its list's points per queue already,
    // or the list's pool has no room left, and the offset is new.
    Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset,
                                           Steinberg::Vst::ParamValue value,
                                           Steinberg::int32& index) override;

private:
    friend class FixedParameterChanges;

    struct Point {
        Steinberg::int32 sampleOffset = 0;
        Steinberg::Vst::ParamValue value = 0;
    };

    FixedParameterChanges* owner = nullptr;
    Point* points = nullptr;                // the pool's region
    const ParameterPoint* lent = nullptr;  // the borrowed run
    std::size_t start = 0;                   // the region's first pool slot, when not borrowed
    std::size_t count = 0;
    std::size_t capacity = 0;  // slots of the region; 0 while borrowed
    bool borrowed = false;
    Steinberg::Vst::ParamID id = 0;
};

// The parameter changes of one block in either direction: a fixed number of
// queues and one pool of points that the queues share, both sized by
// prepare. A queue takes pool slots as it grows, so the list costs what its
// block's points need rather than every queue's worst case. The plug-in gets
// borrowed pointers to the queues (no reference added), as
// IParameterChanges specifies; the list itself is lent to the plug-in for
// each process call.
//
// prepare is Thread: control, while nothing processes; everything else is
// Thread: audio and never allocates.
class FixedParameterChanges
    : public vst3::LentObject<Steinberg::Vst::IParameterChanges> {
public:
    FixedParameterChanges() = default;

    // Drops every queue and creates queueCount empty ones, each holding at
    // most pointsPerQueue points, from a pool of poolPoints. Allocates.
    void prepare(std::size_t queueCount, std::size_t pointsPerQueue, std::size_t poolPoints);
    // Empties the list and its pool for the next block.
    void clear() {
        count = 0;
        used = 0;
    }

    // One point from the host side: into the parameter's queue, or the next
    // free one; dropped silently when no queue is free or the queue is full.
    void addHostPoint(Steinberg::Vst::ParamID id, Steinberg::int32 sampleOffset,
                      Steinberg::Vst::ParamValue value);
    // points[0..n) from the host side, with offsets clamped to 0..lastOffset:
    // the same queues and points as adding them one by one. A run of one
    // parameter that opens its queue with strictly increasing offsets inside
    // the range is read in place (no copy), so the array must outlive the
    // block and stay unchanged while it is lent.
    void addHostPoints(const ParameterPoint* points, std::size_t n, Steinberg::int32 lastOffset);

    Steinberg::int32 PLUGIN_API getParameterCount() override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
    // The queue already used for `id`, else the next free one; null when
    // every queue is in use.
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(
        const Steinberg::Vst::ParamID& id, Steinberg::int32& index) override;

private:
    friend class FixedParameterQueue;

    FixedParameterQueue* findQueue(Steinberg::Vst::ParamID id, Steinberg::int32& index);
    FixedParameterQueue* openQueue(Steinberg::Vst::ParamID id, Steinberg::int32& index);
    // Room in the pool for `extra` more points of `queue`, copying it out
    // of a borrowed run first; false when the pool is exhausted.
    bool makeRoom(FixedParameterQueue& queue, std::size_t extra);
    // Moves every pool region down over the gaps that moved regions left,
    // `growing` last.
    void compact(FixedParameterQueue& growing);

    std::unique_ptr<FixedParameterQueue[]> queues;
    std::size_t queueCount = 0;
    std::size_t count = 0;
    std::size_t pointsPerQueue = 0;
    std::vector<FixedParameterQueue::Point> pool;
    std::size_t used = 0;  // pool slots handed to regions this block
    std::vector<std::size_t> compactOrder;  // room for the queue indices compact sorts
};

}  // namespace vell

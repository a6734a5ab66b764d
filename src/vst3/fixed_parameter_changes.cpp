#include "vst3/fixed_parameter_changes.h"

#include <algorithm>

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

int32 PLUGIN_API FixedParameterQueue::getPointCount() { return static_cast<int32>(count); }

tresult PLUGIN_API FixedParameterQueue::getPoint(int32 index, int32& sampleOffset,
                                                 ParamValue& value) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) return kInvalidArgument;
    const auto at = static_cast<std::size_t>(index);
    sampleOffset = borrowed ? lent[at].sampleOffset : points[at].sampleOffset;
    value = borrowed ? lent[at].value : points[at].value;
    return kResultOk;
}

tresult PLUGIN_API FixedParameterQueue::addPoint(int32 sampleOffset, ParamValue value,
                                                 int32& index) {
    if (sampleOffset < 0) return kInvalidArgument;
    // A borrowed run is the caller's: the queue writes to a copy of its own.
    if (borrowed && !owner->makeRoom(*this, 0)) return kResultFalse;
    std::size_t at = count;
    if (count > 0 && points[count - 1].sampleOffset >= sampleOffset) {
        at = static_cast<std::size_t>(
            std::lower_bound(points, points + count, sampleOffset,
                             [](const Point& point, int32 offset) { return point.sampleOffset < offset; }) -
            points);
        if (points[at].sampleOffset == sampleOffset) {
            points[at].value = value;
            index = static_cast<int32>(at);
            return kResultOk;
        }
    }
    if (count == owner->pointsPerQueue || !owner->makeRoom(*this, 1)) return kResultFalse;
    std::move_backward(points + at, points + count, points + count + 1);
    points[at] = {sampleOffset, value};
    ++count;
    index = static_cast<int32>(at);
    return kResultOk;
}

void FixedParameterChanges::prepare(std::size_t queueTotal, std::size_t pointsEach, std::size_t poolPoints) {
    queues = std::make_unique<FixedParameterQueue[]>(queueTotal);
    queueCount = queueTotal;
    for (std::size_t i = 0; i < queueCount; ++i) queues[i].owner = this;
    pointsPerQueue = pointsEach;
    pool.assign(poolPoints, FixedParameterQueue::Point{});
    compactOrder.assign(queueCount, 0);
    clear();
}

void FixedParameterChanges::addHostPoint(ParamID id, int32 sampleOffset, ParamValue value) {
    int32 index = 0;
    IParamValueQueue* queue = addParameterData(id, index);
    if (queue != nullptr) queue->addPoint(sampleOffset, value, index);
}

void FixedParameterChanges::addHostPoints(const ParameterPoint* points, std::size_t n, int32 lastOffset) {
    const auto inRange = [lastOffset](int32 offset) { return offset >= 0 && offset <= lastOffset; };
    for (std::size_t first = 0; first < n;) {
        const ParamID id = points[first].id;
        bool inPlace = inRange(points[first].sampleOffset);
        std::size_t end = first + 1;
        for (; end < n && points[end].id == id; ++end) {
            inPlace = inPlace && inRange(points[end].sampleOffset) &&
                      points[end].sampleOffset > points[end - 1].sampleOffset;
        }
        int32 index = 0;
        if (inPlace && end - first <= pointsPerQueue && findQueue(id, index) == nullptr) {
            // Added one by one, these points would fill a new queue in this
            // order; without a free queue they would all be dropped.
            if (FixedParameterQueue* queue = openQueue(id, index)) {
                queue->lent = points + first;
                queue->count = end - first;
                queue->borrowed = true;
            }
        } else {
            for (std::size_t i = first; i < end; ++i) {
                addHostPoint(id, std::clamp(points[i].sampleOffset, 0, lastOffset), points[i].value);
            }
        }
        first = end;
    }
}

int32 PLUGIN_API FixedParameterChanges::getParameterCount() { return static_cast<int32>(count); }

IParamValueQueue* PLUGIN_API FixedParameterChanges::getParameterData(int32 index) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) return nullptr;
    return &queues[static_cast<std::size_t>(index)];
}

IParamValueQueue* PLUGIN_API FixedParameterChanges::addParameterData(const ParamID& id, int32& index) {
    if (FixedParameterQueue* queue = findQueue(id, index)) return queue;
    return openQueue(id, index);
}

FixedParameterQueue* FixedParameterChanges::findQueue(ParamID id, int32& index) {
    for (std::size_t i = 0; i < count; ++i) {
        if (queues[i].id == id) {
            index = static_cast<int32>(i);
            return &queues[i];
        }
    }
    return nullptr;
}

FixedParameterQueue* FixedParameterChanges::openQueue(ParamID id, int32& index) {
    if (count == queueCount) return nullptr;
    FixedParameterQueue& queue = queues[count];
    queue.id = id;
    queue.start = used;
    queue.points = pool.data() + used;
    queue.count = 0;
    queue.capacity = 0;
    queue.borrowed = false;
    index = static_cast<int32>(count++);
    return &queue;
}

bool FixedParameterChanges::makeRoom(FixedParameterQueue& queue, std::size_t extra) {
    const std::size_t needed = queue.count + extra;
    if (!queue.borrowed && needed <= queue.capacity) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The region last handed out grows in place.
        if (!queue.borrowed && queue.start + queue.capacity == used && queue.start + needed <= pool.size()) {
            used = queue.start + needed;
            queue.capacity = needed;
            return true;
        }
        // Otherwise the queue moves to the end, with as much room again as
        // it needs, so that queues filled in turns move a logarithmic number
        // of times.
        if (pool.size() - used >= needed) {
            const std::size_t room = std::min({pool.size() - used, 2 * needed, std::max(needed, pointsPerQueue)});
            FixedParameterQueue::Point* to = pool.data() + used;
            if (queue.borrowed) {
                for (std::size_t i = 0; i < queue.count; ++i) to[i] = {queue.lent[i].sampleOffset, queue.lent[i].value};
            } else {
                std::copy_n(queue.points, queue.count, to);
            }
            queue.start = used;
            queue.points = pool.data() + used;
            queue.capacity = room;
            queue.borrowed = false;
            used += room;
            return true;
        }
        if (attempt == 0) compact(queue);
    }
    return false;
}

void FixedParameterChanges::compact(FixedParameterQueue& growing) {
    std::size_t owned = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!queues[i].borrowed) compactOrder[owned++] = i;
    }
    std::sort(compactOrder.begin(), compactOrder.begin() + static_cast<std::ptrdiff_t>(owned),
              [this](std::size_t a, std::size_t b) { return queues[a].start < queues[b].start; });
    std::size_t next = 0;
    for (std::size_t k = 0; k < owned; ++k) {
        FixedParameterQueue& queue = queues[compactOrder[k]];
        // Regions never overlap and move only downwards, in start order.
        std::copy_n(pool.data() + queue.start, queue.count, pool.data() + next);
        queue.start = next;
        queue.capacity = queue.count;
        next += queue.count;
    }
    used = next;
    // The growing queue goes last, where it can grow in place.
    if (!growing.borrowed && growing.start + growing.count != used) {
        std::rotate(pool.begin() + static_cast<std::ptrdiff_t>(growing.start),
                    pool.begin() + static_cast<std::ptrdiff_t>(growing.start + growing.count),
                    pool.begin() + static_cast<std::ptrdiff_t>(used));
        for (std::size_t k = 0; k < owned; ++k) {
            FixedParameterQueue& queue = queues[compactOrder[k]];
            if (queue.start > growing.start) queue.start -= growing.count;
        }
        growing.start = used - growing.count;
    }
    for (std::size_t k = 0; k < owned; ++k) {
        FixedParameterQueue& queue = queues[compactOrder[k]];
        queue.points = pool.data() + queue.start;
    }
}

}  // namespace vell

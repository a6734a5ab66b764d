#include "vst3/fixed_parameter_changes.h"

#include <algorithm>

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

FixedParameterQueue::FixedParameterQueue(std::size_t capacity) : points(capacity) {}

void FixedParameterQueue::reset(ParamID parameterId) {
    id = parameterId;
    count = 0;
}

int32 PLUGIN_API FixedParameterQueue::getPointCount() { return static_cast<int32>(count); }

tresult PLUGIN_API FixedParameterQueue::getPoint(int32 index, int32& sampleOffset,
                                                 ParamValue& value) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) return kInvalidArgument;
    sampleOffset = points[static_cast<std::size_t>(index)].first;
    value = points[static_cast<std::size_t>(index)].second;
    return kResultOk;
}

tresult PLUGIN_API FixedParameterQueue::addPoint(int32 sampleOffset, ParamValue value,
                                                 int32& index) {
    if (sampleOffset < 0) return kInvalidArgument;
    const auto used = points.begin() + static_cast<std::ptrdiff_t>(count);
    auto position = used;
    if (count > 0 && points[count - 1].first >= sampleOffset) {
        position = std::lower_bound(points.begin(), used, sampleOffset,
                                    [](const auto& point, int32 offset) { return point.first < offset; });
        if (position->first == sampleOffset) {
            position->second = value;
            index = static_cast<int32>(position - points.begin());
            return kResultOk;
        }
    }
    if (count == points.size()) return kResultFalse;
    std::move_backward(position, used, used + 1);
    *position = {sampleOffset, value};
    ++count;
    index = static_cast<int32>(position - points.begin());
    return kResultOk;
}

void FixedParameterChanges::prepare(std::size_t queueCount, std::size_t pointsPerQueue) {
    queues.clear();
    count = 0;
    queues.reserve(queueCount);
    for (std::size_t i = 0; i < queueCount; ++i) {
        queues.push_back(std::make_unique<FixedParameterQueue>(pointsPerQueue));
    }
}

void FixedParameterChanges::addHostPoint(ParamID id, int32 sampleOffset, ParamValue value) {
    int32 index = 0;
    IParamValueQueue* queue = addParameterData(id, index);
    if (queue != nullptr) queue->addPoint(sampleOffset, value, index);
}

int32 PLUGIN_API FixedParameterChanges::getParameterCount() { return static_cast<int32>(count); }

IParamValueQueue* PLUGIN_API FixedParameterChanges::getParameterData(int32 index) {
    if (index < 0 || static_cast<std::size_t>(index) >= count) return nullptr;
    return queues[static_cast<std::size_t>(index)].get();
}

IParamValueQueue* PLUGIN_API FixedParameterChanges::addParameterData(const ParamID& id,
                                                                    int32& index) {
    for (std::size_t i = 0; i < count; ++i) {
        if (queues[i]->getParameterId() == id) {
            index = static_cast<int32>(i);
            return queues[i].get();
        }
    }
    if (count == queues.size()) return nullptr;
    queues[count]->reset(id);
    index = static_cast<int32>(count);
    return queues[count++].get();
}

}  // namespace vell

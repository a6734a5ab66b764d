// Parameter changes as a plug-in writes them back, mixed with batches the
// host hands over: any sequence of calls with any ids, offsets and
// indices. The fixed queues must keep their promises (one queue per id,
// strictly increasing offsets, one value per offset, nothing past the
// capacity) without ever allocating more.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_support.h"
#include "vst3/fixed_parameter_changes.h"

namespace {

using namespace Steinberg;
using vell::fuzz::check;

constexpr std::size_t kQueues = 4;
constexpr std::size_t kPoints = 8;
constexpr int32 kLastOffset = 15;  // the last frame of a host batch's block

// What the changes should hold: per id, in first-use order, offset -> value.
struct Model {
    std::vector<Vst::ParamID> order;
    std::map<Vst::ParamID, std::map<int32, Vst::ParamValue>> points;
};

void compare(vell::FixedParameterChanges& changes, const Model& model) {
    check(changes.getParameterCount() == static_cast<int32>(model.order.size()),
          "one queue per parameter used");
    for (std::size_t q = 0; q < model.order.size(); ++q) {
        Vst::IParamValueQueue* queue = changes.getParameterData(static_cast<int32>(q));
        check(queue != nullptr && queue->getParameterId() == model.order[q], "queues in first-use order");
        const auto& expected = model.points.at(model.order[q]);
        check(queue->getPointCount() == static_cast<int32>(expected.size()), "every point kept once");
        int32 index = 0;
        for (const auto& [offset, value] : expected) {
            int32 gotOffset = -1;
            Vst::ParamValue gotValue = -1;
            check(queue->getPoint(index++, gotOffset, gotValue) == kResultOk && gotOffset == offset &&
                      (gotValue == value || (gotValue != gotValue && value != value)),
                  "points in offset order with the last value given");
        }
        int32 offset = 0;
        Vst::ParamValue value = 0;
        check(queue->getPoint(index, offset, value) != kResultOk &&
                  queue->getPoint(-1, offset, value) != kResultOk,
              "no point outside the count");
    }
    check(changes.getParameterData(static_cast<int32>(model.order.size())) == nullptr &&
              changes.getParameterData(-1) == nullptr,
          "no queue outside the count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vell::FixedParameterChanges changes;
    changes.prepare(kQueues, kPoints, kQueues * kPoints);
    Model model;
    std::vector<std::vector<vell::ParameterPoint>> batches;
    vell::fuzz::ByteReader input(data, size);
    while (input.remaining() > 0) {
        const auto op = input.take<std::uint8_t>();
        // Few distinct ids, so that queues are shared and run full.
        const Vst::ParamID id = input.take<std::uint8_t>() % 6u;
        if (op % 8 == 7) {
            changes.clear();
            model = Model{};
            batches.clear();
            continue;
        }
        if (op % 8 == 6) {
            // A batch from the host, offsets clamped into the block; the
            // list may read it in place, so it is kept until the list clears.
            std::vector<vell::ParameterPoint>& batch = batches.emplace_back(input.take<std::uint8_t>() % 12u);
            for (vell::ParameterPoint& point : batch) {
                point.id = (input.take<std::uint8_t>() % 2u != 0) ? id : input.take<std::uint8_t>() % 6u;
                point.sampleOffset = input.take<std::int8_t>();
                point.value = input.take<Vst::ParamValue>();
            }
            changes.addHostPoints(batch.data(), batch.size(), kLastOffset);
            for (const vell::ParameterPoint& point : batch) {
                const bool known = model.points.count(point.id) != 0;
                if (!known && model.order.size() == kQueues) continue;
                if (!known) model.order.push_back(point.id);
                auto& points = model.points[point.id];
                const int32 offset = std::clamp(point.sampleOffset, 0, kLastOffset);
                if (points.count(offset) != 0 || points.size() < kPoints) points[offset] = point.value;
            }
            compare(changes, model);
            continue;
        }
        const auto offset = (op & 0x80) != 0 ? input.take<int32>()
                                             : static_cast<int32>(input.take<std::uint8_t>() % 16);
        const auto value = input.take<Vst::ParamValue>();

        int32 queueIndex = -1;
        Vst::IParamValueQueue* queue = changes.addParameterData(id, queueIndex);
        const bool known = model.points.count(id) != 0;
        check((queue != nullptr) == (known || model.order.size() < kQueues),
              "a queue is refused only when all are in use");
        if (queue == nullptr) continue;
        if (!known) {
            model.order.push_back(id);
            model.points[id];
        }
        check(changes.getParameterData(queueIndex) == queue, "the index names the queue");

        int32 pointIndex = -1;
        const tresult result = queue->addPoint(offset, value, pointIndex);
        auto& points = model.points[id];
        const bool replaces = points.count(offset) != 0;
        const bool accepted = offset >= 0 && (replaces || points.size() < kPoints);
        check((result == kResultOk) == accepted, "a point is refused only when invalid or full");
        if (accepted) {
            points[offset] = value;
            check(pointIndex == static_cast<int32>(std::distance(points.begin(), points.find(offset))),
                  "the index names the point");
        }
    }
    compare(changes, model);
    return 0;
}

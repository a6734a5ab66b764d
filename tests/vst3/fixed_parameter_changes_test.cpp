#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "vst3/fixed_parameter_changes.h"

namespace vell {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using Points = std::vector<std::pair<int32, ParamValue>>;

Points pointsOf(IParamValueQueue& queue) {
    Points points;
    for (int32 i = 0; i < queue.getPointCount(); ++i) {
        int32 offset = -1;
        ParamValue value = -1;
        EXPECT_EQ(queue.getPoint(i, offset, value), kResultOk);
        points.emplace_back(offset, value);
    }
    return points;
}

// A case's description as a test name.
std::string caseName(const char* what) {
    std::string name = what;
    for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

struct QueueCase {
    const char* what;
    std::size_t capacity;
    Points added;              // offset, value, in call order
    std::vector<tresult> results;
    std::vector<int32> indexes;  // index written by each successful call
    Points expected;
};

class FixedParameterQueueAddPoint : public ::testing::TestWithParam<QueueCase> {};

TEST_P(FixedParameterQueueAddPoint, KeepsOffsetsSortedAndUnique) {
    const QueueCase& c = GetParam();
    FixedParameterChanges changes;
    changes.prepare(1, c.capacity, c.capacity);
    int32 queueIndex = -1;
    IParamValueQueue& queue = *changes.addParameterData(7, queueIndex);
    for (std::size_t i = 0; i < c.added.size(); ++i) {
        int32 index = -99;
        EXPECT_EQ(queue.addPoint(c.added[i].first, c.added[i].second, index), c.results[i]) << i;
        EXPECT_EQ(index, c.results[i] == kResultOk ? c.indexes[i] : -99) << i;
    }
    EXPECT_EQ(queue.getParameterId(), 7u);
    EXPECT_EQ(pointsOf(queue), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedParameterQueueAddPoint,
    ::testing::Values(
        QueueCase{"later value at an offset wins", 8, {{10, 0.1}, {5, 0.2}, {10, 0.3}},
                  {kResultOk, kResultOk, kResultOk}, {0, 0, 1}, {{5, 0.2}, {10, 0.3}}},
        QueueCase{"inserts in the middle", 8, {{0, 0.0}, {20, 0.2}, {10, 0.1}, {15, 0.15}},
                  {kResultOk, kResultOk, kResultOk, kResultOk}, {0, 1, 1, 2},
                  {{0, 0.0}, {10, 0.1}, {15, 0.15}, {20, 0.2}}},
        QueueCase{"full queue refuses a new offset but takes an existing one", 4,
                  {{1, 0.1}, {2, 0.2}, {3, 0.3}, {4, 0.4}, {5, 0.5}, {0, 0.0}, {2, 0.9}},
                  {kResultOk, kResultOk, kResultOk, kResultOk, kResultFalse, kResultFalse, kResultOk},
                  {0, 1, 2, 3, 0, 0, 1},
                  {{1, 0.1}, {2, 0.9}, {3, 0.3}, {4, 0.4}}},
        QueueCase{"negative offset is refused", 4, {{-1, 0.5}, {0, 0.5}},
                  {kInvalidArgument, kResultOk}, {0, 0}, {{0, 0.5}}},
        QueueCase{"queue without slots refuses everything", 0, {{0, 0.5}}, {kResultFalse}, {0}, {}}),
    [](const auto& testInfo) { return caseName(testInfo.param.what); });

TEST(FixedParameterQueue, GetPointChecksItsRange) {
    FixedParameterChanges changes;
    changes.prepare(1, 4, 4);
    int32 index = 0;
    IParamValueQueue& queue = *changes.addParameterData(7, index);
    queue.addPoint(3, 0.5, index);
    int32 offset = -1;
    ParamValue value = -1;
    EXPECT_EQ(queue.getPoint(-1, offset, value), kInvalidArgument);
    EXPECT_EQ(queue.getPoint(1, offset, value), kInvalidArgument);
    EXPECT_EQ(offset, -1);
    EXPECT_EQ(queue.getPoint(0, offset, value), kResultOk);
    EXPECT_EQ(offset, 3);
    EXPECT_EQ(value, 0.5);
}

TEST(FixedParameterChanges, ReusesTheQueueOfAKnownIdAndRefusesPastCapacity) {
    FixedParameterChanges changes;
    changes.prepare(256, 4, 1024);
    int32 index = -1;
    for (ParamID id = 0; id < 256; ++id) {
        ASSERT_NE(changes.addParameterData(id * 3, index), nullptr);
        EXPECT_EQ(index, static_cast<int32>(id));
    }
    index = -1;
    EXPECT_EQ(changes.addParameterData(9999, index), nullptr);  // the 257th parameter
    EXPECT_EQ(index, -1);
    IParamValueQueue* again = changes.addParameterData(30, index);
    EXPECT_EQ(index, 10);
    EXPECT_EQ(again, changes.getParameterData(10));
    EXPECT_EQ(changes.getParameterCount(), 256);
}

TEST(FixedParameterChanges, GetParameterDataChecksItsRange) {
    FixedParameterChanges changes;
    changes.prepare(4, 4, 16);
    int32 index = 0;
    changes.addParameterData(5, index);
    EXPECT_EQ(changes.getParameterData(-1), nullptr);
    EXPECT_EQ(changes.getParameterData(1), nullptr);  // within capacity, beyond the count
    ASSERT_NE(changes.getParameterData(0), nullptr);
    EXPECT_EQ(changes.getParameterData(0)->getParameterId(), 5u);
}

// A queue taken again in a later block starts empty under its new id.
TEST(FixedParameterChanges, ClearingStartsTheNextBlockWithEmptyQueues) {
    FixedParameterChanges changes;
    changes.prepare(2, 4, 8);
    changes.addHostPoint(1, 0, 0.25);
    changes.addHostPoint(1, 8, 0.5);
    changes.addHostPoint(2, 0, 1.0);
    changes.addHostPoint(3, 0, 1.0);  // no queue left: dropped
    ASSERT_EQ(changes.getParameterCount(), 2);
    EXPECT_EQ(pointsOf(*changes.getParameterData(0)), (Points{{0, 0.25}, {8, 0.5}}));

    changes.clear();
    EXPECT_EQ(changes.getParameterCount(), 0);
    changes.addHostPoint(4, 2, 0.75);
    ASSERT_EQ(changes.getParameterCount(), 1);
    EXPECT_EQ(changes.getParameterData(0)->getParameterId(), 4u);
    EXPECT_EQ(pointsOf(*changes.getParameterData(0)), (Points{{2, 0.75}}));
}

TEST(FixedParameterChanges, PrepareReplacesEveryQueue) {
    FixedParameterChanges changes;
    changes.prepare(1, 1, 1);
    changes.addHostPoint(1, 0, 0.5);
    changes.prepare(3, 2, 6);
    EXPECT_EQ(changes.getParameterCount(), 0);
    for (ParamID id : {10u, 11u, 12u}) {
        changes.addHostPoint(id, 0, 0.1);
        changes.addHostPoint(id, 1, 0.2);
        changes.addHostPoint(id, 2, 0.3);  // beyond two points: refused
    }
    ASSERT_EQ(changes.getParameterCount(), 3);
    EXPECT_EQ(pointsOf(*changes.getParameterData(2)), (Points{{0, 0.1}, {1, 0.2}}));
}

// Everything the list holds, queue by queue.
std::vector<std::pair<ParamID, Points>> contentsOf(FixedParameterChanges& changes) {
    std::vector<std::pair<ParamID, Points>> contents;
    for (int32 q = 0; q < changes.getParameterCount(); ++q) {
        IParamValueQueue* queue = changes.getParameterData(q);
        contents.emplace_back(queue->getParameterId(), pointsOf(*queue));
    }
    return contents;
}

struct HostPointsCase {
    const char* what;
    std::vector<ParameterPoint> before;  // added one by one first, as drained edits are
    std::vector<ParameterPoint> batch;   // then through addHostPoints
    std::vector<ParameterPoint> after;   // then one by one again, as mapped MIDI is
};

class FixedParameterChangesHostPoints : public ::testing::TestWithParam<HostPointsCase> {};

// Runs read in place must hand the plug-in exactly what adding the same
// points one by one into queues of a whole block each would.
TEST_P(FixedParameterChangesHostPoints, MatchesAddingOneByOne) {
    const HostPointsCase& c = GetParam();
    constexpr int32 kLast = 7;
    FixedParameterChanges batched;
    FixedParameterChanges reference;
    batched.prepare(3, 8, 8);
    reference.prepare(3, 8, 24);
    for (const ParameterPoint& p : c.before) {
        batched.addHostPoint(p.id, p.sampleOffset, p.value);
        reference.addHostPoint(p.id, p.sampleOffset, p.value);
    }
    batched.addHostPoints(c.batch.data(), c.batch.size(), kLast);
    for (const ParameterPoint& p : c.batch) {
        reference.addHostPoint(p.id, std::clamp(p.sampleOffset, 0, kLast), p.value);
    }
    for (const ParameterPoint& p : c.after) {
        batched.addHostPoint(p.id, p.sampleOffset, p.value);
        reference.addHostPoint(p.id, p.sampleOffset, p.value);
    }
    EXPECT_EQ(contentsOf(batched), contentsOf(reference));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedParameterChangesHostPoints,
    ::testing::Values(
        HostPointsCase{"two lanes read in place", {},
                       {{1, 0.0, 0}, {1, 0.1, 1}, {1, 0.2, 7}, {2, 0.5, 0}, {2, 0.6, 3}}, {}},
        HostPointsCase{"a lane after an edit of its parameter", {{2, 0.9, 0}},
                       {{2, 0.5, 0}, {2, 0.6, 3}, {2, 0.7, 5}}, {}},
        HostPointsCase{"offsets outside the block are clamped", {},
                       {{1, 0.1, -4}, {1, 0.2, 2}, {1, 0.3, 30}, {1, 0.4, 40}}, {}},
        HostPointsCase{"falling offsets are sorted", {}, {{1, 0.1, 5}, {1, 0.2, 2}, {1, 0.3, 5}}, {}},
        HostPointsCase{"a parameter split over two runs", {},
                       {{1, 0.1, 1}, {1, 0.2, 4}, {2, 0.3, 0}, {1, 0.4, 2}, {1, 0.5, 4}}, {}},
        HostPointsCase{"more lanes than queues", {},
                       {{1, 0.1, 0}, {2, 0.2, 0}, {3, 0.3, 0}, {4, 0.4, 0}, {4, 0.5, 1}}, {}},
        HostPointsCase{"mapped MIDI into lanes read in place", {},
                       {{1, 0.0, 0}, {1, 0.1, 2}, {1, 0.2, 4}, {2, 0.5, 0}, {2, 0.6, 7}},
                       {{1, 0.9, 3}, {2, 0.8, 7}, {1, 0.7, 0}, {3, 0.4, 1}}}),
    [](const auto& testInfo) { return caseName(testInfo.param.what); });

// A plug-in that writes into an input queue read in place changes its own
// copy; the caller's array stays as it was.
TEST(FixedParameterChanges, WritingToALaneReadInPlaceLeavesTheCallersPoints) {
    FixedParameterChanges changes;
    changes.prepare(2, 8, 8);
    const std::vector<ParameterPoint> lane{{1, 0.1, 0}, {1, 0.2, 4}};
    changes.addHostPoints(lane.data(), lane.size(), 7);
    int32 index = -1;
    ASSERT_EQ(changes.getParameterData(0)->addPoint(4, 0.9, index), kResultOk);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(changes.getParameterData(0)->addPoint(2, 0.5, index), kResultOk);
    EXPECT_EQ(pointsOf(*changes.getParameterData(0)), (Points{{0, 0.1}, {2, 0.5}, {4, 0.9}}));
    EXPECT_EQ(lane[1].value, 0.2);
}

// Queues filled in turns move to the pool's end as they grow; the pool
// still holds as many points as it has slots, and refuses only beyond.
TEST(FixedParameterChanges, QueuesFilledInTurnsShareTheWholePool) {
    FixedParameterChanges changes;
    changes.prepare(4, 16, 20);
    std::vector<std::pair<ParamID, Points>> expected{{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    for (int32 offset = 0; offset < 5; ++offset) {
        for (ParamID id = 0; id < 4; ++id) {
            const double value = offset * 0.1 + id * 0.01;
            changes.addHostPoint(id, offset, value);
            expected[id].second.emplace_back(offset, value);
        }
    }
    EXPECT_EQ(contentsOf(changes), expected);
    int32 index = -1;
    EXPECT_EQ(changes.getParameterData(2)->addPoint(9, 1.0, index), kResultFalse);  // the pool is full
    EXPECT_EQ(changes.getParameterData(2)->addPoint(3, 1.0, index), kResultOk);     // a replacement is not
    expected[2].second[3].second = 1.0;
    EXPECT_EQ(contentsOf(changes), expected);
    changes.clear();
    changes.addHostPoint(9, 0, 0.5);
    EXPECT_EQ(contentsOf(changes), (std::vector<std::pair<ParamID, Points>>{{9, {{0, 0.5}}}}));
}

TEST(FixedParameterChanges, QueriesAnswerTheImplementedInterfaceOnly) {
    FixedParameterChanges changes;
    void* object = nullptr;
    ASSERT_EQ(changes.queryInterface(IParameterChanges::iid, &object), kResultOk);
    EXPECT_EQ(object, static_cast<IParameterChanges*>(&changes));
    static_cast<IParameterChanges*>(object)->release();
    EXPECT_EQ(changes.queryInterface(IParamValueQueue::iid, &object), kNoInterface);
    EXPECT_EQ(object, nullptr);
}

}  // namespace
}  // namespace vell

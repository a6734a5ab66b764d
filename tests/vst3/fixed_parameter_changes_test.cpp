#include <gtest/gtest.h>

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
    FixedParameterQueue queue(c.capacity);
    queue.reset(7);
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
    [](const auto& testInfo) {
        std::string name = testInfo.param.what;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(FixedParameterQueue, GetPointChecksItsRange) {
    FixedParameterQueue queue(4);
    int32 index = 0;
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
    changes.prepare(256, 4);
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
    changes.prepare(4, 4);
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
    changes.prepare(2, 4);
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
    changes.prepare(1, 1);
    changes.addHostPoint(1, 0, 0.5);
    changes.prepare(3, 2);
    EXPECT_EQ(changes.getParameterCount(), 0);
    for (ParamID id : {10u, 11u, 12u}) {
        changes.addHostPoint(id, 0, 0.1);
        changes.addHostPoint(id, 1, 0.2);
        changes.addHostPoint(id, 2, 0.3);  // beyond two points: refused
    }
    ASSERT_EQ(changes.getParameterCount(), 3);
    EXPECT_EQ(pointsOf(*changes.getParameterData(2)), (Points{{0, 0.1}, {1, 0.2}}));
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

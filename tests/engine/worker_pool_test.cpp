#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <thread>
#include <vector>

#include "engine/worker_pool.h"

namespace vell {
namespace {

// What every thread of one run records.
struct Visits {
    std::atomic<int> count{0};
    std::vector<std::thread::id> ids = std::vector<std::thread::id>(16);
    std::vector<bool> flushed = std::vector<bool>(16);
};

void visit(void* context) {
    auto& visits = *static_cast<Visits*>(context);
    // The smallest normal float halved is denormal unless the thread
    // flushes results to zero.
    volatile float smallest = 1.17549435e-38f;
    const float half = smallest * 0.5f;
    const auto slot = static_cast<std::size_t>(visits.count.fetch_add(1, std::memory_order_relaxed));
    visits.ids[slot] = std::this_thread::get_id();
    visits.flushed[slot] = half == 0.0f;
}

TEST(WorkerPool, RunsTheTaskOnceOnEveryThreadAndReturnsAfterAll) {
    WorkerPool pool(4);
    ASSERT_EQ(pool.threads(), 4u);
    // Back to back the workers are caught spinning; after a pause, asleep.
    for (int run = 0; run < 400; ++run) {
        if (run % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Visits visits;
        pool.run(&visit, &visits);
        ASSERT_EQ(visits.count.load(), 4) << "run " << run;
        const std::set<std::thread::id> distinct(visits.ids.begin(), visits.ids.begin() + 4);
        ASSERT_EQ(distinct.size(), 4u) << "run " << run;
        ASSERT_EQ(distinct.count(std::this_thread::get_id()), 1u);
    }
}

TEST(WorkerPool, WorkersFlushDenormalsWhateverTheOwnersMode) {
    WorkerPool pool(3);
    Visits visits;
    pool.run(&visit, &visits);
    ASSERT_EQ(visits.count.load(), 3);
    for (std::size_t i = 0; i < 3; ++i) {
        if (visits.ids[i] == std::this_thread::get_id()) continue;
        EXPECT_TRUE(visits.flushed[i]) << "worker " << i;
    }
}

TEST(WorkerPool, OfOneThreadRunsTheTaskOnTheCallerAlone) {
    WorkerPool pool(1);
    EXPECT_EQ(pool.threads(), 1u);
    Visits visits;
    pool.run(&visit, &visits);
    EXPECT_EQ(visits.count.load(), 1);
    EXPECT_EQ(visits.ids[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace vell

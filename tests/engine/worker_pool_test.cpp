#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/worker_pool.h"
#include "support/wait_until.h"

namespace vell {
namespace {

using namespace std::chrono_literals;

// What the workers record of the wakes they saw.
struct Visits {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::map<std::thread::id, std::set<std::size_t>> numbers;  // the thread numbers each thread was given
    std::atomic<int> runs{0};
    std::atomic<int> inside{0};
    std::atomic<int> unflushed{0};
    std::chrono::milliseconds stay{0};
};

void visit(void* context, std::size_t thread) {
    auto& visits = *static_cast<Visits*>(context);
    visits.inside.fetch_add(1);
    // The smallest normal float halved is denormal unless the thread
    // flushes results to zero.
    volatile float smallest = 1.17549435e-38f;
    if (smallest * 0.5f != 0.0f) visits.unflushed.fetch_add(1);
    {
        const std::lock_guard<std::mutex> lock(visits.mutex);
        visits.ids.insert(std::this_thread::get_id());
        visits.numbers[std::this_thread::get_id()].insert(thread);
    }
    std::this_thread::sleep_for(visits.stay);
    visits.runs.fetch_add(1);
    visits.inside.fetch_sub(1);
}

std::size_t distinctThreads(Visits& visits) {
    const std::lock_guard<std::mutex> lock(visits.mutex);
    return visits.ids.size();
}

// Every worker runs the task for a wake, with denormals flushed and always
// the same thread number of its own (1 to threads - 1); the owner, whose mode
// is its own, does not run it.
TEST(WorkerPool, AWakeRunsTheTaskOnEveryWorkerWithDenormalsOff) {
    WorkerPool pool(4);
    ASSERT_EQ(pool.threads(), 4u);
    Visits visits;
    pool.setTask(&visit, &visits);
    pool.wake();
    EXPECT_TRUE(test::waitUntil([&] { return distinctThreads(visits) == 3; }, 10s));
    EXPECT_EQ(visits.ids.count(std::this_thread::get_id()), 0u);
    // Back to back the workers are caught spinning; after a pause, asleep.
    for (int wake = 0; wake < 300; ++wake) {
        if (wake % 100 == 99) std::this_thread::sleep_for(2ms);
        pool.wake();
    }
    pool.setTask(nullptr, nullptr);
    EXPECT_GE(visits.runs.load(), 6);
    EXPECT_LE(visits.runs.load(), 3 * 301);
    EXPECT_EQ(visits.unflushed.load(), 0);
    std::set<std::size_t> numbers;
    for (const auto& [id, given] : visits.numbers) {
        EXPECT_EQ(given.size(), 1u);
        numbers.insert(given.begin(), given.end());
    }
    EXPECT_EQ(numbers, (std::set<std::size_t>{1, 2, 3}));
}

// A new task (or none) is set only once no worker is left inside the old
// one, so that the old task's context may go at once.
TEST(WorkerPool, SettingATaskWaitsForTheWorkersStillInTheLastOne) {
    WorkerPool pool(3);
    Visits visits;
    visits.stay = 50ms;
    pool.setTask(&visit, &visits);
    pool.wake();
    ASSERT_TRUE(test::waitUntil([&] { return visits.inside.load() > 0; }, 10s));
    pool.setTask(nullptr, nullptr);
    EXPECT_EQ(visits.inside.load(), 0);
    EXPECT_EQ(visits.runs.load(), 2);
    pool.wake();  // runs nothing
}

TEST(WorkerPool, OfOneThreadStartsNoWorker) {
    WorkerPool pool(1);
    EXPECT_EQ(pool.threads(), 1u);
    Visits visits;
    pool.setTask(&visit, &visits);
    pool.wake();
    pool.setTask(nullptr, nullptr);
    EXPECT_EQ(visits.runs.load(), 0);
}

}  // namespace
}  // namespace vell

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "support/own_process.h"

namespace vell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::runInOwnProcess;

// Each test runs its loop in a child process: a loop runs once per process.
// None of them needs a display: the loop runs without one.

TEST(MainLoop, StartupRunsFirstAndEverythingRunsOnTheLoopThread) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        const auto loopThread = std::this_thread::get_id();
        std::vector<std::string> order;
        std::vector<std::thread::id> threads;
        auto record = [&](const char* what) {
            order.emplace_back(what);
            threads.push_back(std::this_thread::get_id());
        };
        dispatchToMain([&] { record("posted before the loop"); });
        testing::internal::CaptureStderr();
        runSessionMainLoop([&] {
            record("startup");
            dispatchToMain([&] {
                record("posted by startup");
                stopSessionMainLoop();
            });
        });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(order, (std::vector<std::string>{"startup", "posted before the loop", "posted by startup"}));
        for (const auto& id : threads) EXPECT_EQ(id, loopThread);
        EXPECT_NE(log.find("editor windows are unavailable"), std::string::npos) << log;
    }));
}

TEST(MainLoop, PostedWorkRunsInOrderAndNeverInline) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        constexpr int kCount = 2000;
        std::vector<int> fromThread;
        bool nestedRan = false;
        bool nestedRanInline = false;
        std::thread poster;
        runSessionMainLoop([&] {
            poster = std::thread([&] {
                for (int i = 0; i < kCount; ++i) dispatchToMain([&fromThread, i] { fromThread.push_back(i); });
                dispatchToMain([&] {
                    // Posted on the loop thread itself: queued, not run here.
                    dispatchToMain([&] {
                        nestedRan = true;
                        stopSessionMainLoop();
                    });
                    nestedRanInline = nestedRan;
                });
            });
        });
        poster.join();
        ASSERT_EQ(fromThread.size(), static_cast<std::size_t>(kCount));
        for (int i = 0; i < kCount; ++i) ASSERT_EQ(fromThread[static_cast<std::size_t>(i)], i);
        EXPECT_TRUE(nestedRan);
        EXPECT_FALSE(nestedRanInline);
    }));
}

TEST(MainLoop, StopFromStartupEndsBeforeAnyPostedWork) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        bool ran = false;
        const auto start = Clock::now();
        runSessionMainLoop([&] {
            dispatchToMain([&] { ran = true; });
            stopSessionMainLoop();
        });
        EXPECT_FALSE(ran);
        EXPECT_LT(Clock::now() - start, 200ms);
    }));
}

TEST(MainLoop, StopFromPostedWorkDropsWhatIsStillQueued) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        std::vector<int> ran;
        runSessionMainLoop([&] {
            dispatchToMain([&] { ran.push_back(1); });
            dispatchToMain([&] {
                ran.push_back(2);
                stopSessionMainLoop();
            });
            dispatchToMain([&] { ran.push_back(3); });
        });
        // Work posted once the loop has ended is dropped as well.
        dispatchToMain([&] { ran.push_back(4); });
        EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    }));
}

TEST(MainLoop, StopFromAnotherThreadIsNoticedPromptly) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        std::atomic<Clock::rep> stoppedAt{0};  // written by the stopper (release), read after join
        std::thread stopper;
        runSessionMainLoop([&] {
            stopper = std::thread([&] {
                // Long enough for the loop to be waiting.
                std::this_thread::sleep_for(150ms);
                stoppedAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
                stopSessionMainLoop();
            });
        });
        const auto ended = Clock::now();
        stopper.join();
        const Clock::time_point stopped{Clock::duration{stoppedAt.load(std::memory_order_acquire)}};
        // The loop promises 50 ms; the margin is for loaded machines.
        EXPECT_LT(ended - stopped, 200ms);
    }));
}

TEST(MainLoop, WorkThatThrowsIsLoggedAndTheLoopGoesOn) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        bool after = false;
        testing::internal::CaptureStderr();
        runSessionMainLoop([&] {
            dispatchToMain([] { throw std::runtime_error("broken request"); });
            dispatchToMain([&] {
                after = true;
                stopSessionMainLoop();
            });
        });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(after);
        EXPECT_NE(log.find("[vell-plugin-host] posted work threw: broken request"), std::string::npos) << log;
    }));
}

}  // namespace
}  // namespace vell

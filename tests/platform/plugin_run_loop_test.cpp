#include <gtest/gtest.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/loop_driver.h"
#include "platform/main_loop.h"
#include "platform/plugin_run_loop.h"
#include "platform/run_loop_handlers.h"
#include "support/own_process.h"

namespace vell::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Steinberg::kInvalidArgument;
using Steinberg::kResultFalse;
using Steinberg::kResultOk;
using Steinberg::Linux::IRunLoop;

IRunLoop* runLoop() {
    void* loop = nullptr;
    if (pluginRunLoop()->queryInterface(Steinberg::Linux::IRunLoop_iid, &loop) != kResultOk) return nullptr;
    return static_cast<IRunLoop*>(loop);
}

struct Pipe {
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
    }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool write(char c) const { return ::write(fds[1], &c, 1) == 1; }
    bool readOne() const {
        char c = 0;
        return ::read(fds[0], &c, 1) == 1;
    }
    int fds[2];
};

TEST(PluginRunLoop, AnswersItsInterfaceOnly) {
    void* object = nullptr;
    EXPECT_EQ(pluginRunLoop()->queryInterface(Steinberg::FUnknown_iid, &object), kResultOk);
    EXPECT_EQ(object, runLoop());
    object = &object;
    EXPECT_EQ(pluginRunLoop()->queryInterface(Steinberg::Linux::ITimerHandler_iid, &object),
              Steinberg::kNoInterface);
    EXPECT_EQ(object, nullptr);
}

TEST(PluginRunLoop, RefusesBadRegistrationsAndHoldsReferencesWhileRegistered) {
    IRunLoop* loop = runLoop();
    ASSERT_NE(loop, nullptr);
    Pipe a, b;
    auto* handler = new TestEventHandler([](int) {});
    auto* timer = new TestTimer([] {});

    EXPECT_EQ(loop->registerEventHandler(nullptr, a.fds[0]), kInvalidArgument);
    EXPECT_EQ(loop->registerEventHandler(handler, -1), kInvalidArgument);
    EXPECT_EQ(loop->registerEventHandler(handler, 1000), kInvalidArgument) << "not open";
    EXPECT_EQ(loop->registerTimer(nullptr, 10), kInvalidArgument);
    EXPECT_EQ(loop->registerTimer(timer, 0), kInvalidArgument);
    EXPECT_EQ(loop->unregisterEventHandler(handler), kResultFalse);
    EXPECT_EQ(loop->unregisterTimer(timer), kResultFalse);
    EXPECT_EQ(handler->references(), 1);
    EXPECT_EQ(timer->references(), 1);

    // One handler may watch several descriptors, each at most once; one
    // unregistration removes all of them.
    EXPECT_EQ(loop->registerEventHandler(handler, a.fds[0]), kResultOk);
    EXPECT_EQ(loop->registerEventHandler(handler, b.fds[0]), kResultOk);
    auto* other = new TestEventHandler([](int) {});
    EXPECT_EQ(loop->registerEventHandler(other, a.fds[0]), kInvalidArgument);
    EXPECT_EQ(other->references(), 1);
    EXPECT_EQ(handler->references(), 3);
    EXPECT_EQ(loop->unregisterEventHandler(handler), kResultOk);
    EXPECT_EQ(handler->references(), 1);
    EXPECT_EQ(loop->unregisterEventHandler(handler), kResultFalse);

    EXPECT_EQ(loop->registerTimer(timer, 10), kResultOk);
    EXPECT_EQ(timer->references(), 2);
    EXPECT_EQ(loop->unregisterTimer(timer), kResultOk);
    EXPECT_EQ(timer->references(), 1);

    handler->release();
    other->release();
    timer->release();
}

TEST(PluginRunLoop, DescriptorHandlersRunOnTheLoopThreadUntilUnregistered) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        const auto loopThread = std::this_thread::get_id();
        Pipe pipe;
        int calls = 0;  // loop thread
        bool onLoopThread = true;
        auto* handler = new TestEventHandler([&](int fd) {
            ++calls;
            onLoopThread = onLoopThread && std::this_thread::get_id() == loopThread;
            EXPECT_EQ(fd, pipe.fds[0]);
            pipe.readOne();
        });
        runLoopWithDriver([&](LoopDriver& loop) {
            // Registered from the driver thread; called on the loop thread.
            ASSERT_EQ(runLoop()->registerEventHandler(handler, pipe.fds[0]), kResultOk);
            ASSERT_TRUE(pipe.write('a'));
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return loop.onMain([&] { return calls; }) == 1; }));
            EXPECT_EQ(loop.onMain([&] { return runLoop()->unregisterEventHandler(handler); }), kResultOk);
            EXPECT_EQ(handler->references(), 1);
            ASSERT_TRUE(pipe.write('b'));
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(loop.onMain([&] { return calls; }), 1);
        });
        EXPECT_TRUE(onLoopThread);
        EXPECT_TRUE(pipe.readOne()) << "the byte written after unregistering stays unread";
        handler->release();
    }));
}

TEST(PluginRunLoop, TimersKeepTheirIntervalWithoutWindowsAndNeverCatchUp) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        constexpr auto kInterval = 20ms;
        std::vector<Clock::time_point> fires;  // loop thread
        auto* timer = new TestTimer([&] { fires.push_back(Clock::now()); });
        Clock::time_point registered;
        runLoopWithDriver([&](LoopDriver& loop) {
            loop.onMain([&] {
                registered = Clock::now();
                EXPECT_EQ(runLoop()->registerTimer(timer, kInterval.count()), kResultOk);
            });
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return loop.onMain([&] { return fires.size(); }) >= 4; }));
            // The loop is held up for six intervals.
            loop.onMain([&] { std::this_thread::sleep_for(6 * kInterval); });
            EXPECT_TRUE(LoopDriver::waitUntil([&] { return loop.onMain([&] { return fires.size(); }) >= 10; }));
            loop.onMain([&] { runLoop()->unregisterTimer(timer); });
        });
        ASSERT_GE(fires.size(), 10u);
        EXPECT_GE(fires.front() - registered, kInterval) << "first call one interval after registering";
        std::vector<Clock::duration> gaps;
        for (std::size_t i = 1; i < fires.size(); ++i) gaps.push_back(fires[i] - fires[i - 1]);
        // Each call an interval after the round of the previous one: no burst
        // after the hold-up. The 2 ms allow for the time between a round's
        // clock reading and its call.
        for (const auto gap : gaps) EXPECT_GE(gap, kInterval - 2ms);
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
        EXPECT_LT(gaps[gaps.size() / 2], 2 * kInterval) << "median interval";
        timer->release();
    }));
}

TEST(PluginRunLoop, HandlersMayUnregisterThemselvesAndOthersFromTheirCalls) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        IRunLoop* loop = runLoop();
        bool firstGone = false, secondGone = false, readerGone = false;
        int firstCalls = 0, secondCalls = 0, readerCalls = 0;
        TestTimer* first = nullptr;
        TestTimer* second = nullptr;
        TestEventHandler* reader = nullptr;
        Pipe pipe;
        // Each handler's only reference is the run loop's.
        first = new TestTimer([&] {
            ++firstCalls;
            loop->unregisterTimer(second);
            loop->unregisterTimer(first);
            EXPECT_FALSE(firstGone) << "released while still in its own call";
        }, &firstGone);
        second = new TestTimer([&] { ++secondCalls; }, &secondGone);
        reader = new TestEventHandler([&](int) {
            ++readerCalls;
            pipe.readOne();
            loop->unregisterEventHandler(reader);
            EXPECT_FALSE(readerGone) << "released while still in its own call";
        }, &readerGone);

        runLoopWithDriver([&](LoopDriver& driver) {
            driver.onMain([&] {
                // Both timers become due in the same round: the held-up loop
                // finds them late together, the first one first.
                loop->registerTimer(first, 10);
                loop->registerTimer(second, 10);
                first->release();
                second->release();
                loop->registerEventHandler(reader, pipe.fds[0]);
                reader->release();
                pipe.write('a');
                pipe.write('b');
                std::this_thread::sleep_for(30ms);
            });
            EXPECT_TRUE(LoopDriver::waitUntil([&] {
                return driver.onMain([&] { return firstGone && readerGone; });
            }));
            std::this_thread::sleep_for(50ms);
        });
        EXPECT_EQ(firstCalls, 1);
        EXPECT_EQ(secondCalls, 0);
        EXPECT_TRUE(secondGone);
        EXPECT_EQ(readerCalls, 1);
        EXPECT_TRUE(pipe.readOne()) << "the second byte stays unread";
    }));
}

double processCpuSeconds() {
    timespec time{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

TEST(PluginRunLoop, DescriptorClosedWithoutUnregisteringDoesNotSpinTheLoop) {
    EXPECT_TRUE(runInOwnProcess([] {
        ::unsetenv("DISPLAY");
        int calls = 0;
        auto* handler = new TestEventHandler([&](int) { ++calls; });
        testing::internal::CaptureStderr();
        runLoopWithDriver([&](LoopDriver& loop) {
            // Closed while the loop is busy with this, so that it never polls
            // the descriptor open (a hung-up pipe would read as ready).
            loop.onMain([&] {
                int fds[2];
                ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
                EXPECT_EQ(runLoop()->registerEventHandler(handler, fds[0]), kResultOk);
                ::close(fds[0]);
                ::close(fds[1]);
            });
            const double before = processCpuSeconds();
            std::this_thread::sleep_for(300ms);
            // A spinning loop would have used about as much time as passed.
            EXPECT_LT(processCpuSeconds() - before, 0.1);
            EXPECT_EQ(loop.onMain([&] { return calls; }), 0);
            EXPECT_EQ(loop.onMain([&] { return runLoop()->unregisterEventHandler(handler); }), kResultOk);
        });
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("without unregistering it"), std::string::npos) << log;
        handler->release();
    }));
}

}  // namespace
}  // namespace vell::test

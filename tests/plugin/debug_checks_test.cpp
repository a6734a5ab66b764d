/*
 * Checks the lifecycle transition table at compile time, and the call-overlap and main-thread
 * checks at run time. The death test covers both settings of kThreadChecks: the same two lambdas
 * must abort with it and return normally without it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "plugin/debug_checks.h"
#include "vst3/instance_lifecycle.h"

namespace vell::test {
namespace {

using debug::CallOverlap;

// The VST3 rules the instance's lifecycle checks hold it to.
using enum InstanceLifecycle;
// Setting up again from setUp is allowed, while active to active is not; activation also cannot
// skip setUp, nor processing skip active.
static_assert(isAllowedTransition(created, setUp) && isAllowedTransition(setUp, setUp));
static_assert(!isAllowedTransition(active, active) && !isAllowedTransition(processing, setUp));
static_assert(!isAllowedTransition(created, active) && !isAllowedTransition(setUp, processing));
static_assert(!isAllowedTransition(processing, created) && !isAllowedTransition(created, processing));

TEST(DebugChecks, CallsOfOneSideMayNestAndFollowEachOther) {
    CallOverlap overlap;
    {
        const CallOverlap::Scope outer(overlap, CallOverlap::Side::control, "outer");
        const CallOverlap::Scope inner(overlap, CallOverlap::Side::control, "inner");
    }
    // Both control scopes have ended with the block above, so the audio side starts with no
    // control call open.
    const CallOverlap::Scope audio(overlap, CallOverlap::Side::audio, "audio");
    const CallOverlap::Scope nested(overlap, CallOverlap::Side::audio, "nested");
}

TEST(DebugChecksDeathTest, AControlCallDuringProcessingAbortsWhenThreadsAreChecked) {
    const auto overlapping = [] {
        CallOverlap overlap;
        const CallOverlap::Scope audio(overlap, CallOverlap::Side::audio, "processAudio");
        const CallOverlap::Scope control(overlap, CallOverlap::Side::control, "setState");
    };
    // An abort on the second thread ends the whole process, so EXPECT_DEATH sees it although the
    // lambda itself only joins.
    const auto offMainThread = [] { std::thread([] { debug::expectMainThread("attachEditor"); }).join(); };
    if constexpr (debug::kThreadChecks) {
        EXPECT_DEATH(overlapping(), "debug check failed in setState: a control call while processing");
        EXPECT_DEATH(offMainThread(),
                     "debug check failed in attachEditor: a main-thread call on another thread");
    } else {
        overlapping();
        offMainThread();
    }
    EXPECT_TRUE(debug::onMainThread());
    // Starts as true, so that the false expected below can only come from the thread.
    bool other = true;
    std::thread([&] { other = debug::onMainThread(); }).join();
    EXPECT_FALSE(other);
}

}  // namespace
}  // namespace vell::test

#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace vell::test {

// Runs `body` in a forked copy of the test process and tells how it ended:
// for code that may run only once per process, such as the session's main
// loop. GoogleTest assertions work inside `body` as usual; the child prints
// its failures and exits with 1 when there were any. A child still running
// after `timeout` is killed. Call it from a test's own thread, while no
// other threads run.
::testing::AssertionResult runInOwnProcess(const std::function<void()>& body,
                                           std::chrono::milliseconds timeout =
                                               std::chrono::seconds(20));

}  // namespace vell::test

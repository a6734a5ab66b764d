/*
 * Forks the test process, runs the body in the child and turns the way the child ended into an
 * assertion result. The parent learns only the child's exit status or fatal signal; the failure
 * messages themselves reach the reader through the output streams both share. The parent polls
 * rather than blocks, which is what lets it enforce the timeout.
 */
#include "support/own_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace vell::test {
namespace {

// Failures the current test recorded from part `first` on: the child inherits
// the parent's earlier ones and must not count them.
bool failedSince(int first) {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    // Parts are numbered from zero, so the count taken before the fork is the index of the first
    // new one: with two earlier parts the scan starts at index 2.
    for (int i = first; i < result->total_part_count(); ++i) {
        if (result->GetTestPartResult(i).failed()) return true;
    }
    return false;
}

}  // namespace

::testing::AssertionResult runInOwnProcess(const std::function<void()>& body,
                                           std::chrono::milliseconds timeout) {
    // Whatever is buffered would otherwise be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const int firstPart =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const pid_t pid = ::fork();
    if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
    if (pid == 0) {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "uncaught exception: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "uncaught exception";
        }
        // Returning instead would let the copy carry on with the remaining tests. std::exit also
        // flushes stdio, so failures still buffered get printed.
        std::exit(failedSince(firstPart) ? 1 : 0);
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid gives 0 for as long as the child is still running.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return ::testing::AssertionFailure()
                   << "the child process did not finish within " << timeout.count() << " ms";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFEXITED(status)) {
        return ::testing::AssertionFailure()
               << "the child process exited with " << WEXITSTATUS(status)
               << " (its failures are printed above)";
    }
    return ::testing::AssertionFailure()
           << "the child process was killed by signal " << WTERMSIG(status);
}

}  // namespace vell::test

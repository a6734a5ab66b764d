#include "plugin/debug_checks.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vell::debug {

void fail(const char* where, const char* what) {
    std::fprintf(stderr, "debug check failed in %s: %s\n", where, what);
    std::fflush(stderr);
    std::abort();
}

// On Linux the main thread's id is the process id.
bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void CallOverlap::enter(Side side, const char* where) {
    const auto own = static_cast<int>(side);
    inFlight_[own].fetch_add(1, std::memory_order_seq_cst);
    if (inFlight_[1 - own].load(std::memory_order_seq_cst) != 0) {
        fail(where, side == Side::control ? "a control call while processing is in flight"
                                          : "a processing call while a control call is in flight");
    }
}

void CallOverlap::leave(Side side) {
    inFlight_[static_cast<int>(side)].fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace vell::debug

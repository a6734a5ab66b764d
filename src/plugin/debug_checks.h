#pragma once

// Checks of the calling rules of the plug-in seam, for debug builds.
//
// Every function of the plug-in interface and of the VST3 code says in its
// comment which thread may call it, with one of four tags:
//   Thread: main     the process's main thread, which runs the window system
//                    and the plug-ins' run loop (editors live here).
//   Thread: control  the owner's control thread; never while a processing
//                    call on the same instance is in flight (the owner
//                    guarantees the exclusion, the instance locks nothing).
//   Thread: audio    the thread that processes blocks, a device's callback or
//                    the renderer; never blocks, allocates or does I/O.
//   Thread: any      any thread, at any time.
//
// With the CMake option VELL_DEBUG_CHECKS the tags main, control and audio
// are asserted: a main call off the main thread, or a control call and a
// processing call in flight together, abort with the function's name. The
// instance lifecycle is asserted in every build without NDEBUG and with the
// option. Without either, every check here compiles to nothing.

#include <atomic>

namespace vell::debug {

#if defined(VELL_DEBUG_CHECKS)
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

#if defined(VELL_DEBUG_CHECKS) || !defined(NDEBUG)
inline constexpr bool kLifecycleChecks = true;
#else
inline constexpr bool kLifecycleChecks = false;
#endif

// Prints "debug check failed in <where>: <what>" to standard error and
// aborts. Thread: any.
[[noreturn]] void fail(const char* where, const char* what);

// Whether the caller runs on the process's main thread. Thread: any.
bool onMainThread();

// Thread: main.
inline void expectMainThread(const char* where) {
    if constexpr (kThreadChecks) {
        if (!onMainThread()) fail(where, "a main-thread call on another thread");
    }
}

// Tells control calls and processing calls on one instance apart and fails
// when both are in flight at once. One per instance. Thread: any.
class CallOverlap {
public:
    enum class Side { control, audio };

    // Marks one call of `side` in flight for its lifetime.
    class Scope {
    public:
        Scope(CallOverlap& overlap, Side side, const char* where) : overlap_(overlap), side_(side) {
            if constexpr (kThreadChecks) overlap_.enter(side_, where);
        }
        ~Scope() {
            if constexpr (kThreadChecks) overlap_.leave(side_);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CallOverlap& overlap_;
        Side side_;
    };

private:
    void enter(Side side, const char* where);
    void leave(Side side);

    // Calls in flight per side. seq_cst: each side's increment must be seen
    // before it reads the other side's count, or both could miss each other.
    std::atomic<int> inFlight_[2] = {0, 0};
};

}  // namespace vell::debug

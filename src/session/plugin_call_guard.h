#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vell {

// The time a control-side plug-in call may take before the session gives up
// on it: VELL_PLUGIN_TIMEOUT_MS when it holds a positive number of
// milliseconds, else 10 s.
std::chrono::milliseconds pluginCallTimeout();

// Runs the session's control-side plug-in calls (create, setState, activate,
// getState, ...) on a thread of their own while the session thread waits, so
// that a call that throws becomes a failure and one that never returns is
// given up on after the timeout instead of stopping every later request.
//
// A call that was given up on keeps its thread: a hung plug-in cannot be
// unloaded safely, so whatever the call uses must stay alive for good. The
// callable therefore owns (or shares) everything it touches, and the caller
// leaks the plug-in instead of deleting it.
class PluginCallGuard {
public:
    enum class Outcome {
        returned,  // `ok` holds what the call returned, `error` its message
        threw,     // `error` holds the exception's text
        hung,      // still running after the timeout
    };
    struct Result {
        Outcome outcome = Outcome::returned;
        bool ok = false;
        std::string error;
        // Whether the call returned true.
        bool succeeded() const { return outcome == Outcome::returned && ok; }
    };
    using Call = std::function<bool(std::string& error)>;

    explicit PluginCallGuard(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    // Session thread. Runs `call` on a new thread and waits for it for at
    // most the timeout.
    Result run(Call call);

    std::chrono::milliseconds timeout() const { return timeout_; }
    // Whether a call was ever given up on. Session thread.
    bool anyHung() const { return anyHung_; }

private:
    std::chrono::milliseconds timeout_;
    bool anyHung_ = false;
};

}  // namespace vell

#include "session/plugin_call_guard.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log_line.h"

namespace vell {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// Shared by the waiting session thread and the call's thread, which may
// outlive the wait.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;  // guarded by mutex
    PluginCallGuard::Result result;  // written by the call's thread before done
};

void runCall(const std::shared_ptr<PendingCall>& pending, const PluginCallGuard::Call& call) {
    PluginCallGuard::Result result;
    try {
        result.ok = call(result.error);
    } catch (const std::exception& e) {
        result.outcome = PluginCallGuard::Outcome::threw;
        result.error = std::string("plug-in threw: ") + e.what();
    } catch (...) {
        result.outcome = PluginCallGuard::Outcome::threw;
        result.error = "plug-in threw an exception";
    }
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->done = true;
    pending->finished.notify_all();
}

}  // namespace

std::chrono::milliseconds pluginCallTimeout() {
    const char* text = std::getenv("VELL_PLUGIN_TIMEOUT_MS");
    if (text == nullptr) return kDefaultTimeout;
    const std::string_view value(text);
    long long milliseconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    if (error != std::errc() || end != value.data() + value.size() || milliseconds < 1) {
        logLine("VELL_PLUGIN_TIMEOUT_MS is not a positive number of milliseconds; using 10000");
        return kDefaultTimeout;
    }
    return std::chrono::milliseconds(milliseconds);
}

PluginCallGuard::Result PluginCallGuard::run(Call call) {
    auto pending = std::make_shared<PendingCall>();
    std::thread worker;
    try {
        worker = std::thread([pending, call = std::move(call)] { runCall(pending, call); });
    } catch (const std::system_error& e) {
        return Result{Outcome::threw, false, std::string("cannot start the plug-in call: ") + e.what()};
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_for(lock, timeout_, [&] { return pending->done; })) {
        lock.unlock();
        // The thread keeps the call and everything it owns; it never returns
        // or returns into a `pending` nobody reads.
        worker.detach();
        anyHung_ = true;
        return Result{Outcome::hung, false, {}};
    }
    Result result = std::move(pending->result);
    lock.unlock();
    worker.join();
    return result;
}

}  // namespace vell

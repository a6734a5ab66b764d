#include "engine/worker_pool.h"

#include <chrono>
#include <string>
#include <system_error>

#include "audio/scoped_denormals_off.h"
#include "core/log_line.h"
#include "engine/spin_wait.h"

namespace vell {
namespace {

// How long an idle worker keeps polling before it sleeps: well beyond the
// owner's work between two blocks (handing out MIDI, writing the block),
// short enough not to hold a core of a busy machine for long.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

}  // namespace

WorkerPool::WorkerPool(std::size_t threads)
    : progress_(std::make_unique<Progress[]>(threads > 1 ? threads - 1 : 1)) {
    if (threads > 1) workers_.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back([this, i] { work(progress_[i - 1], i); });
        } catch (const std::system_error& e) {
            logLine(LogLevel::warn, "worker pool: started " + std::to_string(workers_.size() + 1) + " of " +
                                        std::to_string(threads) + " threads: " + e.what());
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    settle();
    closing_.store(true, std::memory_order_relaxed);
    wakes_.fetch_add(1, std::memory_order_release);
    wakes_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::setTask(Task task, void* context) {
    settle();
    task_ = task;
    context_ = context;
}

void WorkerPool::wake() {
    wakes_.fetch_add(1, std::memory_order_release);
    wakes_.notify_all();
}

void WorkerPool::settle() {
    const std::uint32_t last = wakes_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        while (progress_[i].done.load(std::memory_order_acquire) != last) std::this_thread::yield();
    }
}

void WorkerPool::work(Progress& progress, std::size_t thread) {
    const ScopedDenormalsOff denormalsOff;
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t now = wakes_.load(std::memory_order_acquire);
        if (now == seen) {
            const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
            for (int spins = 0; now == seen; ++spins) {
                cpuRelax();
                now = wakes_.load(std::memory_order_acquire);
                if (now == seen && (spins & 63) == 63 && std::chrono::steady_clock::now() > until) {
                    wakes_.wait(seen, std::memory_order_acquire);
                    now = wakes_.load(std::memory_order_acquire);
                }
            }
        }
        seen = now;
        if (closing_.load(std::memory_order_relaxed)) return;
        if (task_ != nullptr) task_(context_, thread);
        progress.done.store(seen, std::memory_order_release);
    }
}

}  // namespace vell

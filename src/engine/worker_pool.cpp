#include "engine/worker_pool.h"

#include <chrono>
#include <string>
#include <system_error>

#include "audio/scoped_denormals_off.h"
#include "core/log_line.h"
#include "engine/cpu_relax.h"


namespace vell {
namespace {

// How long an idle worker keeps polling before it sleeps: longer than the
// owner's work between two blocks (handing out MIDI, writing the block), far
// shorter than a futex wake-up is worth on a busy machine.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(200);

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads > 1) workers_.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            logLine(LogLevel::warn, "worker pool: started " + std::to_string(workers_.size() + 1) + " of " +
                                        std::to_string(threads) + " threads: " + e.what());
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    closing_.store(true, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run(Task task, void* context) {
    task_ = task;
    context_ = context;
    running_.store(workers_.size(), std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();
    task(context);
    while (running_.load(std::memory_order_acquire) != 0) cpuRelax();
}

void WorkerPool::work() {
    const ScopedDenormalsOff denormalsOff;
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t now = generation_.load(std::memory_order_acquire);
        if (now == seen) {
            const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
            for (int spins = 0; now == seen; ++spins) {
                cpuRelax();
                now = generation_.load(std::memory_order_acquire);
                if (now == seen && (spins & 63) == 63 && std::chrono::steady_clock::now() > until) {
                    generation_.wait(seen, std::memory_order_acquire);
                    now = generation_.load(std::memory_order_acquire);
                }
            }
        }
        seen = now;
        if (closing_.load(std::memory_order_relaxed)) return;
        task_(context_);
        running_.fetch_sub(1, std::memory_order_release);
    }
}

}  // namespace vell

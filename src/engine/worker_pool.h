#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vell {

// A fixed set of threads that join their owner in running one task at a
// time, block after block, without allocating, locking or sleeping while a
// task runs.
//
// Between tasks an idle worker spins for a short while, so that the next
// block reaches it at once, then sleeps on a futex until the owner starts
// another task or the pool closes. Every worker runs with denormals flushed
// to zero and treated as zero, as the render loop does.
class WorkerPool {
public:
    // The task every thread runs once per run(): a function and its argument.
    using Task = void (*)(void* context);

    // Control thread. Starts threads - 1 workers; the owner is the last
    // thread. A system that refuses a thread leaves the pool with the ones
    // it started (threads() tells).
    explicit WorkerPool(std::size_t threads);
    // Control thread, not while run() is in progress: stops and joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The workers started and the owner.
    std::size_t threads() const { return workers_.size() + 1; }

    // Owning thread; allocates nothing, locks nothing. Runs task(context) on
    // every worker and on the calling thread at once and returns when all of
    // them have returned, so that what they wrote is visible to the caller.
    void run(Task task, void* context);

private:
    void work();

    std::vector<std::thread> workers_;
    Task task_ = nullptr;  // written by the owner before it publishes a generation
    void* context_ = nullptr;
    // The owner bumps it (release) to start a task or to close the pool;
    // workers load it (acquire) and wait on it between tasks.
    alignas(64) std::atomic<std::uint32_t> generation_{0};
    // Workers still inside the current task: set by the owner, decremented
    // by each worker (release) as it returns, read by the owner (acquire).
    alignas(64) std::atomic<std::size_t> running_{0};
    std::atomic<bool> closing_{false};  // set before the last generation
};

}  // namespace vell

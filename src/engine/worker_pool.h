#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace vell {

// A fixed set of threads that join their owner's work when it wakes them,
// without allocating, locking or waiting on anything but atomics meanwhile.
//
// The owner sets a task once, then wakes the workers whenever there is work
// (once per block); each worker runs the task once per wake it sees and
// goes back to waiting. The owner never waits for the workers: a worker that
// wakes late, because the machine is busy, finds the work taken and returns,
// so the task itself must hand out the work and tell when it is complete.
//
// An idle worker spins for a short while, so that the next block reaches it
// at once, then sleeps on a futex until the next wake or the pool closes.
// Every worker runs with denormals flushed to zero and treated as zero, as
// the render loop does.
class WorkerPool {
public:
    // The work a woken worker runs: a function, its argument and the
    // worker's number, 1 to threads() - 1 (the owner is thread 0), so that a
    // task can keep scratch memory per thread.
    using Task = void (*)(void* context, std::size_t thread);

    // Control thread. Starts threads - 1 workers, the owner being the last
    // thread. A system that refuses a thread leaves the pool with the ones
    // it started (threads() tells).
    explicit WorkerPool(std::size_t threads);
    // Control thread: waits for the workers to finish the task and joins them.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The workers started and the owner.
    std::size_t threads() const { return workers_.size() + 1; }

    // Control thread, not while waking: the task later wakes run, null for
    // none. Returns once no worker is still inside the previous task, so
    // that its context may go.
    void setTask(Task task, void* context);

    // Owning thread; allocates nothing, locks nothing, never waits. Makes
    // every worker run the task once more.
    void wake();

private:
    // One per worker, on a cache line of its own.
    struct alignas(64) Progress {
        // The last wake the worker has run the task for: stored (release)
        // by the worker, loaded (acquire) by settle().
        std::atomic<std::uint32_t> done{0};
    };

    void work(Progress& progress, std::size_t thread);
    // Control thread: waits until every worker has run the task for the last wake.
    void settle();

    std::vector<std::thread> workers_;
    std::unique_ptr<Progress[]> progress_;
    Task task_ = nullptr;  // changed only while the workers are settled
    void* context_ = nullptr;
    // Counts the wakes: bumped (release) by the owner, loaded (acquire) and
    // waited on by the workers.
    alignas(64) std::atomic<std::uint32_t> wakes_{0};
    std::atomic<bool> closing_{false};  // set before the last wake
};

}  // namespace vell

#include <atomic>
#include <cstddef>
#include <memory>

#include "engine/audio_graph.h"
#include "engine/cpu_relax.h"

// A block spread over a worker pool. Each node's step touches only its own
// state and the delay lines of its incoming edges and reads only the outputs
// of the nodes it waits for, so the nodes may run on any thread in any order
// the schedule allows and still compute the same samples.
namespace vell {

void AudioGraph::useWorkers(WorkerPool* pool) {
    pool_ = pool;
    spread_.reset();
    if (pool_ != nullptr && pool_->threads() > 1 && maxBlock_ > 0) {
        spread_ = std::make_unique<Spread>(plan_.nodes.size());
    }
}

bool AudioGraph::processSpread(const BlockContext& block) {
    Spread& spread = *spread_;
    spread.block = &block;
    ++spread.epoch;
    spread.next.store(0, std::memory_order_relaxed);
    spread.failed.store(false, std::memory_order_relaxed);
    // run() publishes the stores above to the workers and returns only after
    // each of them is done with the block.
    pool_->run(&AudioGraph::runSpread, this);
    return !spread.failed.load(std::memory_order_relaxed);
}

void AudioGraph::runSpread(void* context) {
    AudioGraph& graph = *static_cast<AudioGraph*>(context);
    Spread& spread = *graph.spread_;
    const GraphSchedule& schedule = graph.plan_.schedule;
    const std::uint64_t epoch = spread.epoch;
    for (;;) {
        const std::size_t i = spread.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= graph.plan_.order.size()) return;
        const std::size_t u = graph.plan_.order[i];
        for (std::size_t k = schedule.waitStart[u]; k < schedule.waitStart[u + 1]; ++k) {
            const std::atomic<std::uint64_t>& before = spread.finished[schedule.waits[k]];
            while (before.load(std::memory_order_acquire) != epoch) cpuRelax();
        }
        if (!graph.processNode(u, *spread.block)) spread.failed.store(true, std::memory_order_relaxed);
        spread.finished[u].store(epoch, std::memory_order_release);
    }
}

}  // namespace vell

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/audio_graph.h"
#include "engine/spin_wait.h"

// A block spread over a worker pool. Each node's step touches only its own
// state and the delay lines of its incoming edges and reads only the outputs
// of the nodes it waits for, so the nodes may run on any thread in any order
// the schedule allows and still compute the same samples.
namespace vell {

void AudioGraph::useWorkers(WorkerPool* pool) {
    detachWorkers();
    pool_ = pool;
    if (pool_ != nullptr && pool_->threads() > 1 && maxBlock_ > 0) {
        spread_ = std::make_unique<Spread>(plan_.nodes.size());
        state_.automation.resize(pool_->threads(), std::vector<ParameterPoint>(state_.automationPoints));
        pool_->setTask(&AudioGraph::runSpread, this);
    }
}

void AudioGraph::detachWorkers() {
    if (spread_ == nullptr) return;
    pool_->setTask(nullptr, nullptr);
    spread_.reset();
    state_.automation.resize(1);
}

bool AudioGraph::processSpread(const BlockContext& block) {
    Spread& spread = *spread_;
    spread.block = &block;
    spread.done.store(0, std::memory_order_relaxed);
    spread.failed.store(false, std::memory_order_relaxed);
    ++spread.epoch;
    spread.next.store(std::uint64_t{spread.epoch} << 32, std::memory_order_release);
    pool_->wake();
    runSpread(this, 0);
    // The other threads finish what they claimed.
    SpinWait wait;
    while (spread.done.load(std::memory_order_acquire) != plan_.order.size()) wait();
    return !spread.failed.load(std::memory_order_relaxed);
}

void AudioGraph::runSpread(void* context, std::size_t thread) {
    AudioGraph& graph = *static_cast<AudioGraph*>(context);
    Spread& spread = *graph.spread_;
    const std::vector<std::size_t>& order = graph.plan_.order;
    const GraphSchedule& schedule = graph.plan_.schedule;
    std::uint64_t claim = spread.next.load(std::memory_order_acquire);
    for (;;) {
        const auto index = static_cast<std::size_t>(claim & 0xFFFFFFFFu);
        if (index >= order.size()) return;
        // A failed exchange reloads `claim`, perhaps with a newer block.
        if (!spread.next.compare_exchange_weak(claim, claim + 1, std::memory_order_acquire)) continue;
        const auto epoch = static_cast<std::uint32_t>(claim >> 32);
        const std::size_t u = order[index];
        for (std::size_t k = schedule.waitStart[u]; k < schedule.waitStart[u + 1]; ++k) {
            const std::atomic<std::uint32_t>& before = spread.finished[schedule.waits[k]];
            SpinWait wait;
            while (before.load(std::memory_order_acquire) != epoch) wait();
        }
        if (!graph.processNode(u, *spread.block, thread)) spread.failed.store(true, std::memory_order_relaxed);
        spread.finished[u].store(epoch, std::memory_order_release);
        spread.done.fetch_add(1, std::memory_order_release);
        claim = spread.next.load(std::memory_order_acquire);
    }
}

}  // namespace vell

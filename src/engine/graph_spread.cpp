#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/audio_graph.h"
#include "engine/spin_wait.h"

// Blocks spread over a worker pool. Each node's step touches only its own
// state in its block's lane and the delay lines of its incoming edges, and
// reads only the outputs of the nodes it waits for, so the nodes may run on
// any thread in any order the items allow and still compute the same
// samples. A lane is filled again only once its last block was written, so
// no node of a newer block can overwrite what an older one still reads.
namespace vell {

void AudioGraph::useWorkers(WorkerPool* pool, std::size_t lanes) {
    detachWorkers();
    pool_ = pool;
    lanesWanted_ = std::max<std::size_t>(lanes, 1);
    if (pool_ != nullptr && pool_->threads() > 1 && maxBlock_ > 0) {
        prepareLanes(lanesWanted_);
        shared_ = std::make_unique<Shared>(plan_.nodes.size());
        state_.automation.resize(pool_->threads(), std::vector<ParameterPoint>(state_.automationPoints));
        pool_->setTask(&AudioGraph::runItems, this);
    }
}

void AudioGraph::detachWorkers() {
    if (shared_ == nullptr) return;
    // The workers finish every block started, even one the owner gave up.
    pool_->setTask(nullptr, nullptr);
    shared_.reset();
    for (const std::unique_ptr<Lane>& lane : lanes_) {
        for (GraphNodeState& buffers : *lane->nodes) buffers.midi.clear();
    }
    prepareLanes(1);
    state_.automation.resize(1);
    started_ = 0;
    finished_ = 0;
}

bool AudioGraph::startBlock(const TransportState& state, int frames, PcmPipe* pipe, double nowMs,
                            const TransportTimeline* timeline) {
    if (frames < 1 || frames > maxBlock_ || started_ - finished_ == lanes_.size()) return false;
    if (timeline == nullptr && state.playing && plan_.anyTransportOffset) return false;
    Lane& lane = *lanes_[started_ % lanes_.size()];
    lane.block = {state, static_cast<std::size_t>(frames), pipe, nowMs, timeline};
    lane.done.store(0, std::memory_order_relaxed);
    lane.failed.store(false, std::memory_order_relaxed);
    ++started_;
    if (shared_ != nullptr) {
        shared_->open.store(started_ * plan_.order.size(), std::memory_order_release);
        pool_->wake();
    }
    return true;
}

bool AudioGraph::finishBlock(float* out, int outChannels) {
    if (finished_ == started_) return false;
    Lane& lane = *lanes_[finished_ % lanes_.size()];
    if (shared_ == nullptr) {
        bool ok = true;
        for (const std::size_t u : plan_.order) {
            if (!processNode(u, lane, 0)) ok = false;
        }
        lane.failed.store(!ok, std::memory_order_relaxed);
    } else {
        // The owner runs items too while its block is not done.
        while (lane.done.load(std::memory_order_acquire) != plan_.order.size()) {
            if (!runItem(0)) cpuRelax();
        }
    }
    ++finished_;
    writeLane(lane, out, outChannels);
    return !lane.failed.load(std::memory_order_relaxed);
}

bool AudioGraph::runItem(std::size_t thread) {
    Shared& shared = *shared_;
    std::uint64_t item = shared.next.load(std::memory_order_relaxed);
    do {
        if (item >= shared.open.load(std::memory_order_acquire)) return false;
        // A failed exchange reloads `item`.
    } while (!shared.next.compare_exchange_weak(item, item + 1, std::memory_order_relaxed));

    const std::size_t count = plan_.order.size();
    const std::uint64_t block = item / count;
    const std::size_t u = plan_.order[item % count];
    const GraphSchedule& schedule = plan_.schedule;
    {
        SpinWait wait;
        while (shared.finished[u].blocks.load(std::memory_order_acquire) != block) wait();
    }
    for (std::size_t k = schedule.waitStart[u]; k < schedule.waitStart[u + 1]; ++k) {
        const std::atomic<std::uint64_t>& before = shared.finished[schedule.waits[k]].blocks;
        SpinWait wait;
        while (before.load(std::memory_order_acquire) <= block) wait();
    }
    Lane& lane = *lanes_[block % lanes_.size()];
    if (!processNode(u, lane, thread)) lane.failed.store(true, std::memory_order_relaxed);
    shared.finished[u].blocks.store(block + 1, std::memory_order_release);
    lane.done.fetch_add(1, std::memory_order_release);
    return true;
}

void AudioGraph::runItems(void* context, std::size_t thread) {
    AudioGraph& graph = *static_cast<AudioGraph*>(context);
    while (graph.runItem(thread)) {
    }
}

}  // namespace vell

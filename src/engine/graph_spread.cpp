#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "engine/audio_graph.h"
#include "engine/spin_wait.h"

// Blocks spread over a worker pool. Each node's step touches only its own
// state in its block's lane and the delay lines of its incoming edges, and
// reads only the outputs of the nodes it waits for, so the nodes may run on
// any thread in any order the marks allow and still compute the same
// samples. A lane is filled again only once its last block was written, so
// no node of a newer block can overwrite what an older one still reads.
namespace vell {
namespace {

// What the lanes after the first may take in all: a graph whose one block
// is larger than this keeps fewer blocks in flight.
constexpr std::size_t kExtraLaneBytes = std::size_t{64} << 20;

}  // namespace

void AudioGraph::useWorkers(WorkerPool* pool, std::size_t lanes) {
    detachWorkers();
    pool_ = pool;
    lanesWanted_ = std::max<std::size_t>(lanes, 1);
    if (pool_ != nullptr && pool_->threads() > 1 && maxBlock_ > 0) {
        std::size_t laneBytes = state_.samples.size() * sizeof(float);
        for (const GraphNodeState& buffers : state_.nodes) laneBytes += buffers.midi.capacity() * sizeof(MidiMessage);
        prepareLanes(std::min(lanesWanted_, 1 + kExtraLaneBytes / std::max<std::size_t>(laneBytes, 1)));
        shared_ = std::make_unique<Shared>(plan_.nodes.size(), pool_->threads());
        state_.automation.resize(pool_->threads(), std::vector<ParameterPoint>(state_.automationPoints));
        pool_->setTask(&AudioGraph::runReadyNodes, this);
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
        shared_->open.store(started_, std::memory_order_release);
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
        // The owner takes whatever is ready, as the workers do: a node of a
        // newer block holds back writing this one by that node's time at
        // most, while the blocks in flight keep the others busy. Helping
        // with its own block alone left it idle for most of a render.
        SpinWait wait;
        while (lane.done.load(std::memory_order_acquire) != plan_.order.size()) {
            if (!runReadyNode(0)) wait();
        }
    }
    ++finished_;
    writeLane(lane, out, outChannels);
    return !lane.failed.load(std::memory_order_relaxed);
}

bool AudioGraph::runReadyNode(std::size_t thread) {
    Shared& shared = *shared_;
    const GraphSchedule& schedule = plan_.schedule;
    std::size_t& last = shared.lastRun[thread].node;
    for (;;) {
        const std::uint64_t open = shared.open.load(std::memory_order_acquire);
        constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t best = kNone;  // the least rank found, plus one
        std::size_t chosen = 0;
        std::uint64_t block = 0;
        for (const std::size_t u : plan_.order) {
            const std::uint64_t next = shared.marks[u].claimed.load(std::memory_order_relaxed);
            // Ranks plus one, so that the last node run can count one less.
            const std::uint64_t rank = next + schedule.level[u] + (u == last ? 0 : 1);
            if (next >= open || rank >= best ||
                shared.marks[u].finished.load(std::memory_order_acquire) != next) {
                continue;
            }
            bool fed = true;
            for (std::size_t k = schedule.waitStart[u]; fed && k < schedule.waitStart[u + 1]; ++k) {
                fed = shared.marks[schedule.waits[k]].finished.load(std::memory_order_acquire) > next;
            }
            if (!fed) continue;
            best = rank;
            chosen = u;
            block = next;
        }
        if (best == kNone) return false;
        std::uint64_t expected = block;
        // Another thread may have claimed it meanwhile: look again.
        if (!shared.marks[chosen].claimed.compare_exchange_strong(expected, block + 1,
                                                                  std::memory_order_relaxed)) {
            continue;
        }
        last = chosen;
        Lane& lane = *lanes_[block % lanes_.size()];
        if (!processNode(chosen, lane, thread)) lane.failed.store(true, std::memory_order_relaxed);
        shared.marks[chosen].finished.store(block + 1, std::memory_order_release);
        lane.done.fetch_add(1, std::memory_order_release);
        return true;
    }
}

void AudioGraph::runReadyNodes(void* context, std::size_t thread) {
    AudioGraph& graph = *static_cast<AudioGraph*>(context);
    const Shared& shared = *graph.shared_;
    // Read off the nodes' own marks: a count of all claims would be one
    // more line that every thread writes at every node.
    const auto everyNodeClaimed = [&] {
        const std::uint64_t open = shared.open.load(std::memory_order_acquire);
        return std::all_of(shared.marks.begin(), shared.marks.end(), [open](const Shared::Marks& marks) {
            return marks.claimed.load(std::memory_order_relaxed) == open;
        });
    };
    // A thread that finds nothing ready for long gives its core away: with
    // more threads than cores, the one it waits for may need it.
    SpinWait wait;
    for (;;) {
        if (graph.runReadyNode(thread)) {
            wait = SpinWait{};
            continue;
        }
        if (everyNodeClaimed()) return;
        wait();
    }
}

}  // namespace vell

#include "render/render_loop.h"

#include <algorithm>
#include <cstddef>

#include "audio/scoped_denormals_off.h"
#include "engine/worker_pool.h"

namespace vell {
namespace {

// The MIDI list of the graph node that plays a track's instance in a lane,
// or null when the graph has none: a routing may leave a track out, or give
// its slot to a later track.
std::vector<std::vector<MidiMessage>*> trackMidi(AudioGraph& graph, const std::vector<RenderTrack>& tracks,
                                                 std::size_t lane) {
    std::vector<std::vector<MidiMessage>*> lists;
    lists.reserve(tracks.size());
    for (const RenderTrack& track : tracks) {
        const GraphNode* node = graph.slot(track.slot);
        lists.push_back(node != nullptr && node->plugin == track.instance.get() ? graph.midiFor(track.slot, lane)
                                                                                : nullptr);
    }
    return lists;
}

// A node takes no more messages per block than compile reserved for it, so
// a dense passage ends the block early instead of growing the list. Messages
// beyond the capacity that fall on the block's first frame cannot be split
// off; they wait for the next block.
int limitToMidiCapacity(const std::vector<RenderTrack>& tracks,
                        const std::vector<std::vector<MidiMessage>*>& lists, std::int64_t done, int frames) {
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        if (lists[t] == nullptr) continue;
        const RenderTrack& track = tracks[t];
        const std::size_t overflow = track.nextEvent + lists[t]->capacity();
        if (overflow >= track.eventFrames.size()) continue;
        const std::int64_t frame = track.eventFrames[overflow];
        if (frame > done && frame < done + frames) frames = static_cast<int>(frame - done);
    }
    return frames;
}

// Hands every track's messages that fall before done + frames to its node,
// timed within the block; a message already due plays at the block's start.
void deliverMidi(std::vector<RenderTrack>& tracks, const std::vector<std::vector<MidiMessage>*>& lists,
                 std::int64_t done, int frames) {
    const std::int64_t end = done + frames;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        RenderTrack& track = tracks[t];
        std::vector<MidiMessage>* midi = lists[t];
        if (midi != nullptr) midi->clear();
        for (; track.nextEvent < track.messages.size() && track.eventFrames[track.nextEvent] < end;
             ++track.nextEvent) {
            if (midi == nullptr) continue;
            if (midi->size() == midi->capacity()) break;
            MidiMessage message = track.messages[track.nextEvent];
            message.sampleOffset =
                static_cast<std::int32_t>(std::max<std::int64_t>(track.eventFrames[track.nextEvent] - done, 0));
            midi->push_back(message);
        }
    }
}

// Lends a worker pool to a graph for as long as it lives.
class LentWorkers {
public:
    // As many blocks in flight as threads: a chain of nodes then keeps every
    // thread busy with its own block, one stage behind the thread before.
    LentWorkers(AudioGraph& graph, WorkerPool& pool) : graph_(graph) { graph_.useWorkers(&pool, pool.threads()); }
    ~LentWorkers() { graph_.useWorkers(nullptr); }
    LentWorkers(const LentWorkers&) = delete;
    LentWorkers& operator=(const LentWorkers&) = delete;

private:
    AudioGraph& graph_;
};

}  // namespace

std::int64_t renderOutputLength(const AudioGraph& graph, std::int64_t frames) {
    const auto twoSeconds = static_cast<std::int64_t>(2.0 * graph.sampleRate());
    return frames + std::max<std::int64_t>(0, graph.outputTail() - twoSeconds);
}

bool renderBlocks(AudioGraph& graph, const TransportTimeline& timeline,
                  std::vector<RenderTrack>& tracks, int blockSize, std::int64_t outputLength,
                  RenderOutput& output, ProtocolWriter& writer, RenderFailure& failure,
                  std::size_t jobs) {
    const double sampleRate = graph.sampleRate();
    const std::int64_t leadIn = graph.outputLatency();
    const std::int64_t total = outputLength + leadIn;
    std::vector<float> block(2 * static_cast<std::size_t>(blockSize));
    // Decaying tails must not fall into slow denormal arithmetic; the pool's
    // workers set the same mode for themselves.
    const ScopedDenormalsOff denormalsOff;
    // A node runs on one thread at a time: threads beyond the nodes would
    // find nothing to do.
    WorkerPool pool(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(graph.nodes().size(), 1)));
    const LentWorkers lent(graph, pool);
    const std::size_t lanes = graph.lanes();
    std::vector<std::vector<std::vector<MidiMessage>*>> lists;
    for (std::size_t lane = 0; lane < lanes; ++lane) lists.push_back(trackMidi(graph, tracks, lane));
    std::vector<int> laneFrames(lanes, 0);

    // Blocks are started ahead, each where its predecessor left the tracks
    // and the transport, and written in order, so that the file, the lines
    // and a failure are those of one block at a time.
    std::int64_t prepared = 0;  // frames of the blocks started
    std::int64_t done = 0;      // frames of the blocks written
    std::size_t startedBlocks = 0;
    std::size_t writtenBlocks = 0;
    bool startFailed = false;
    std::int64_t reportedPercent = -1;
    while (done < total) {
        while (!startFailed && startedBlocks - writtenBlocks < lanes && prepared < total) {
            const std::size_t lane = startedBlocks % lanes;
            const double nowMs = static_cast<double>(prepared) * 1000.0 / sampleRate;
            int frames = static_cast<int>(std::min<std::int64_t>(total - prepared, blockSize));
            frames = graph.blockFrames(timeline, nowMs, frames);
            frames = limitToMidiCapacity(tracks, lists[lane], prepared, frames);
            deliverMidi(tracks, lists[lane], prepared, frames);
            const TransportState state = timeline.at(nowMs, prepared);
            if (!graph.startBlock(state, frames, nullptr, 0.0, &timeline)) {
                startFailed = true;
                break;
            }
            laneFrames[lane] = frames;
            prepared += frames;
            ++startedBlocks;
        }
        if (writtenBlocks == startedBlocks || !graph.finishBlock(block.data(), 2)) {
            return loadFailed(failure, "audio graph process failed");
        }
        const int frames = laneFrames[writtenBlocks % lanes];
        ++writtenBlocks;
        const std::int64_t skip = std::clamp<std::int64_t>(leadIn - done, 0, frames);
        const auto written = static_cast<std::size_t>(frames - skip);
        if (!output.write(block.data() + 2 * skip, 2 * written)) {
            return invalidRequest(failure, "write to outPath failed");
        }
        done += frames;

        // The share of all rendered frames, lead-in included, so that the
        // last line reads 1 whatever the graph's latency.
        const std::int64_t percent = 100 * done / total;
        if (percent != reportedPercent) {
            writeProgress(writer, static_cast<double>(percent) / 100.0);
            reportedPercent = percent;
        }
    }
    return true;
}

}  // namespace vell

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/pcm_pipe.h"
#include "core/graph_description.h"
#include "engine/graph_node.h"
#include "engine/graph_schedule.h"
#include "engine/graph_state.h"
#include "core/transport_state.h"
#include "engine/transport_timeline.h"
#include "engine/worker_pool.h"
#include "plugin/plugin_instance.h"

namespace vell {

// One connection of a compiled graph, from a channel of a node's output bus
// to a channel of another node's input bus.
struct GraphEdge {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t fromBus = 0;
    std::size_t toBus = 0;
    std::size_t fromChannel = 0;
    std::size_t toChannel = 0;
    float gain = 1;
    bool preFader = false;
    std::size_t delayLength = 0;  // samples of alignment delay; 0 when none is needed
    // The first of the destination node's incoming edges into its channel:
    // it writes the channel, the later ones add to it.
    bool firstIntoChannel = false;
};

// What compile works out and processing follows, read-only once compiled.
// Held privately by AudioGraph.
struct GraphPlan {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    std::vector<std::size_t> order;  // node indices, every node after the nodes feeding it
    std::map<std::string, std::size_t> slots;  // plug-in slot name to node index
    std::size_t outputIndex = 0;
    bool anySolo = false;
    double sampleRate = 48000;
    std::int64_t outputLatency = 0;  // samples from the transport to the output node
    std::int64_t outputTail = 0;     // samples the output keeps sounding after its input ends
    bool usesPcmPipe = false;
    bool anyTransportOffset = false;  // some node needs the timeline to place its input
    // Edge indices grouped by destination node, in connection order: node n's
    // incoming edges are incoming[incomingStart[n] .. incomingStart[n + 1]).
    std::vector<std::size_t> incoming;
    std::vector<std::size_t> incomingStart;
    GraphSchedule schedule;  // how threads sharing a block take the nodes
};

// The compiled mixing graph: nodes with preallocated buffers, the edges
// between their channels with the delay lines that align plug-in latencies,
// a processing order, and solo audibility.
//
// compile builds the plan and sizes the state; nothing else changes the
// plan. What changes from block to block (buffers, delay lines, MIDI,
// automation values, peaks) is the state, indexed like the plan; callers read
// both and fill only the MIDI of a slot's node (midiFor).
//
// compile runs on a control thread; process, blockFrames, audibleSeconds and
// midiFor on the one thread that owns the graph (the audio thread in a
// session); meters may run on any thread meanwhile. With a worker pool,
// the nodes of each block, and of the blocks started after it, spread over
// the pool's threads; the result is the same to the bit whatever the number
// of threads and lanes.
class AudioGraph {
public:
    using Edge = GraphEdge;

    // Control thread. Builds the graph from its description for the
    // plug-ins in `plugins` (borrowed; they must outlive the graph's use).
    // On false `error` holds one message and the graph is to be discarded;
    // only a description failing the top-level checks leaves it untouched.
    // A fault the reader found is reported after the checks of everything
    // described before it. streamSources: WAV files stream from disk instead
    // of being decoded.
    bool compile(const GraphDescription& description, const std::map<std::string, PluginInstance*>& plugins,
                 int maxBlockFrames, double framesPerSecond, std::string& error, bool streamSources);

    // `error` of a failed compile followed by the failureItem in parentheses.
    std::string describeFailure(const std::string& error) const;

    // Owning thread; allocates nothing and never blocks. Renders frames
    // (1..maxBlock) into `out` as frames x outChannels interleaved samples
    // from output bus 0 of the output node. False when a plug-in failed its
    // block, a streamed source failed a read, a needed timeline is missing or
    // frames is out of range; the last two leave the block undone. The same
    // as startBlock followed by finishBlock.
    bool process(const TransportState& state, int frames, float* out, PcmPipe* pipe, double nowMs,
                 int outChannels, const TransportTimeline* timeline);

    // Control thread, not while processing: `pool` (borrowed; null for none)
    // joins the owning thread in running every block, each node once the
    // nodes it waits for are done, this compile and later ones. With a pool
    // of more than one thread, up to `lanes` blocks may be started before the
    // oldest is finished, each with buffers of its own, so that the nodes of
    // the next blocks run while the last nodes of an earlier one finish
    // (fewer when the channels and MIDI room of the lanes after the first
    // would pass 64 MiB).
    // Each plug-in still runs on one thread at a time and plays its blocks in
    // order. A pool of one thread changes nothing. Call with null before the
    // graph or the pool goes, or the graph moves: the pool's workers hold
    // the graph's address.
    void useWorkers(WorkerPool* pool, std::size_t lanes = 1);

    // Owning thread: the blocks that may be started and not yet finished
    // (1 without a pool). Block n of those started uses lane n % lanes().
    std::size_t lanes() const { return lanes_.size(); }
    // Owning thread; allocates nothing and never blocks. Starts a block
    // (its MIDI filled in the lane's lists, see midiFor); false, with nothing
    // started, when frames is out of range, a needed timeline is missing or
    // every lane holds an unfinished block.
    bool startBlock(const TransportState& state, int frames, PcmPipe* pipe, double nowMs,
                    const TransportTimeline* timeline);
    // Owning thread; allocates nothing. Runs nodes until the oldest started
    // block is done, then writes it into `out` as process does. False when
    // a plug-in or source failed that block, or nothing was started.
    bool finishBlock(float* out, int outChannels);

    // How many frames the next block may hold so that neither the transport
    // nor any latency-shifted plug-in crosses a tempo segment within it.
    int blockFrames(const TransportTimeline& timeline, double nowMs, int maxFrames) const;
    // The project time leaving the output now, never below `floor`.
    double audibleSeconds(const TransportState& state, double floor) const;
    // Any thread: node id to its last published peak.
    std::map<std::string, double> meters() const;
    // The node hosting the plug-in of a slot, or null.
    const GraphNode* slot(const std::string& name) const;
    // Owning thread: the MIDI for the node hosting a slot's plug-in of the
    // next block started in `lane`, or null. Within its reserved capacity;
    // processing empties it.
    std::vector<MidiMessage>* midiFor(const std::string& slot, std::size_t lane = 0);

    // The compiled plan.
    const std::vector<GraphNode>& nodes() const { return plan_.nodes; }
    const std::vector<Edge>& edges() const { return plan_.edges; }
    const std::vector<std::size_t>& order() const { return plan_.order; }
    const std::map<std::string, std::size_t>& slots() const { return plan_.slots; }
    std::size_t outputIndex() const { return plan_.outputIndex; }
    bool anySolo() const { return plan_.anySolo; }
    double sampleRate() const { return plan_.sampleRate; }
    std::int64_t outputLatency() const { return plan_.outputLatency; }
    std::int64_t outputTail() const { return plan_.outputTail; }
    bool usesPcmPipe() const { return plan_.usesPcmPipe; }
    const std::vector<std::size_t>& incoming() const { return plan_.incoming; }
    const std::vector<std::size_t>& incomingStart() const { return plan_.incomingStart; }
    const GraphSchedule& schedule() const { return plan_.schedule; }
    // What the last blocks of lane 0 wrote, indexed like nodes() and edges().
    const std::vector<GraphNodeState>& nodeStates() const { return state_.nodes; }
    const std::vector<GraphEdgeState>& edgeStates() const { return state_.edges; }
    // The largest block compile prepared for; 0 unless the last compile succeeded.
    int maxBlock() const { return maxBlock_; }
    // After a failed compile: the element of the description at fault
    // ("node 2 \"synth\": slot \"synth\" is not loaded", "connection 4 ...") for
    // the log line beside the fixed error message; empty when the message says it all.
    const std::string& failureItem() const { return failureItem_; }
    // Owning thread: the loudest raw output sample of any node in the last
    // block, before mute, solo, gain and pan.
    double blockPeak() const { return blockPeak_; }

private:
    // What every node of one block reads besides its own state.
    struct BlockContext {
        TransportState state;
        std::size_t frames = 0;
        PcmPipe* pipe = nullptr;
        double nowMs = 0;
        const TransportTimeline* timeline = nullptr;  // non-null when a node's input lags the transport
    };

    // One block in flight: what its nodes read and the buffers they write.
    // The first lane's buffers are the graph's state; the others are copies
    // of its layout, made when a pool asks for more lanes.
    struct Lane {
        BlockContext block;
        std::vector<float> samples;  // lanes after the first
        std::vector<GraphNodeState>* nodes = nullptr;
        std::vector<GraphNodeState> ownNodes;  // lanes after the first
        // Nodes of the block finished: raised (release) by the thread that
        // ran one, loaded (acquire) by the owner.
        alignas(64) std::atomic<std::size_t> done{0};
        std::atomic<bool> failed{false};  // relaxed; published by `done`
    };

    // Owning thread or a worker of its pool, once per node and block. One
    // node's block: gathers its inputs from the outputs of the nodes before
    // it in the order (silence where nothing feeds them), runs it and
    // finishes its outputs, all in the lane's buffers. Touches only node u's
    // state and its incoming edges' delay lines, so nodes none of whose
    // inputs depend on each other may run at once. `thread` numbers the
    // thread running it (0 for the owner), whose scratch memory it uses.
    // False when its plug-in or source failed.
    bool processNode(std::size_t u, Lane& lane, std::size_t thread);
    // Owning thread, after every node of a lane's block ran: block peak,
    // meters and the output.
    void writeLane(const Lane& lane, float* out, int outChannels);

    // What the threads sharing the started blocks meet through, blocks
    // being counted from the moment the pool was lent. A node's next block
    // is ready once the block is started, the node has finished the block
    // before and every node feeding it has finished this one. A thread
    // claims only a ready node's next block, so claimed work never waits.
    //
    // Among the ready nodes a thread takes the one of least rank, its block
    // plus its level, the earliest in the plan's order among equals: the
    // blocks form a wavefront, in which a source runs ahead of the older
    // blocks' later nodes instead of holding back the next block. The node
    // the thread ran last counts a rank less, so that a node mostly stays
    // with one thread and its plug-in's memory in that core's cache.
    struct Shared {
        Shared(std::size_t nodes, std::size_t threads) : marks(nodes), lastRun(threads) {}
        // Per node, on a cache line of its own: the blocks claimed, raised
        // by compare-exchange, and the blocks finished, stored (release) by
        // the thread that ran the last one and loaded (acquire) before a
        // claim.
        struct alignas(64) Marks {
            std::atomic<std::uint64_t> claimed{0};
            std::atomic<std::uint64_t> finished{0};
        };
        std::vector<Marks> marks;
        // Per thread, on a cache line of its own, the node it ran last;
        // written and read by that thread only.
        struct alignas(64) LastRun {
            std::size_t node = kNoNode;
        };
        std::vector<LastRun> lastRun;
        // The blocks started: stored (release) by the owner once a block's
        // lane is filled, loaded (acquire) before a claim.
        alignas(64) std::atomic<std::uint64_t> open{0};
        static constexpr std::size_t kNoNode = ~std::size_t{0};
    };
    // Claims and runs the ready node of least rank among the started blocks;
    // false when none is ready.
    bool runReadyNode(std::size_t thread);
    // Every thread of the pool, once per wake: runs ready nodes until every
    // node of the started blocks is claimed.
    static void runReadyNodes(void* graph, std::size_t thread);

    GraphPlan plan_;
    GraphState state_;
    int maxBlock_ = 0;
    std::string failureItem_;
    double blockPeak_ = 0;
    // Control thread: stops the pool's workers using this graph, once they
    // are out of its blocks, and leaves one lane.
    void detachWorkers();
    // Control thread: `count` lanes, the first on the graph's state.
    void prepareLanes(std::size_t count);

    WorkerPool* pool_ = nullptr;
    std::size_t lanesWanted_ = 1;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::uint64_t started_ = 0;   // owning thread
    std::uint64_t finished_ = 0;  // owning thread
    std::unique_ptr<Shared> shared_;  // when pool_ has more than one thread and a compile succeeded
};

}  // namespace vell

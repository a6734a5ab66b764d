#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pcm_pipe.h"
#include "engine/graph_node.h"
#include "core/transport_state.h"
#include "engine/transport_timeline.h"
#include "plugin/plugin_instance.h"

namespace vell {

// The compiled mixing graph: nodes with preallocated buffers, the edges
// between their channels with the delay lines that align plug-in latencies,
// a processing order, and solo audibility.
//
// compile runs on a control thread; process, blockFrames and audibleSeconds on
// the one thread that owns the graph (the audio thread in a session); meters
// may run on any thread meanwhile.
struct AudioGraph {
    struct Edge {
        std::size_t from = 0;
        std::size_t to = 0;
        std::size_t fromBus = 0;
        std::size_t toBus = 0;
        std::size_t fromChannel = 0;
        std::size_t toChannel = 0;
        float gain = 1;
        bool preFader = false;
        std::vector<float> delay;  // alignment delay line; empty when none is needed
        std::size_t delayPos = 0;
    };

    std::vector<GraphNode> nodes;
    std::vector<Edge> edges;
    std::vector<std::size_t> order;  // node indices, every node after the nodes feeding it
    std::map<std::string, std::size_t> slots;  // plug-in slot name to node index
    std::size_t outputIndex = 0;
    bool anySolo = false;
    double sampleRate = 48000;
    std::int64_t outputLatency = 0;  // samples from the transport to the output node
    std::int64_t outputTail = 0;     // samples the output keeps sounding after its input ends
    double blockPeak = 0;  // loudest raw output sample of any node in the last block
    bool usesPcmPipe = false;

    // Edge indices grouped by destination node, in connection order: node n's
    // incoming edges are incoming[incomingStart[n] .. incomingStart[n + 1]).
    std::vector<std::size_t> incoming;
    std::vector<std::size_t> incomingStart;
    int maxBlock = 0;  // the largest block compile prepared for; 0 unless the last compile succeeded
    // After a failed compile: the element of the description at fault
    // ("node 2 \"synth\": slot \"synth\" is not loaded", "connection 4 ...") for
    // the log line beside the fixed error message; empty when the message says it all.
    std::string failureItem;

    // Control thread. Builds the graph from its JSON description for the
    // plug-ins in `plugins` (borrowed; they must outlive the graph's use).
    // On false `error` holds one message and the graph is to be discarded;
    // only a description failing the top-level checks leaves it untouched.
    // streamSources: WAV files stream from disk instead of being decoded.
    bool compile(const nlohmann::json& graph, const std::map<std::string, PluginInstance*>& plugins,
                 int maxBlockFrames, double framesPerSecond, std::string& error, bool streamSources);

    // `error` of a failed compile followed by the failureItem in parentheses.
    std::string describeFailure(const std::string& error) const;

    // Owning thread; allocates nothing and never blocks. Renders frames
    // (1..maxBlock) into `out` as frames x outChannels interleaved samples
    // from output bus 0 of the output node. False when a plug-in failed its
    // block, a streamed source failed a read, a needed timeline is missing or
    // frames is out of range; the last two leave the block undone.
    bool process(const TransportState& state, int frames, float* out, PcmPipe* pipe, double nowMs,
                 int outChannels, const TransportTimeline* timeline);

    // How many frames the next block may hold so that neither the transport
    // nor any latency-shifted plug-in crosses a tempo segment within it.
    int blockFrames(const TransportTimeline& timeline, double nowMs, int maxFrames) const;
    // The project time leaving the output now, never below `floor`.
    double audibleSeconds(const TransportState& state, double floor) const;
    // Any thread: {node id: last published peak}.
    nlohmann::json meters() const;
    // The node hosting the plug-in of a slot, or null.
    GraphNode* slot(const std::string& name);
};

}  // namespace vell

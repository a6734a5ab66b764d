#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/midi_message.h"
#include "core/parameter_point.h"
#include "plugin/plugin_instance.h"

namespace vell {

// What processing writes for one node of a compiled graph, block after
// block, with every buffer allocated at compile time.
//
// Move-only, like the graph's state that holds the samples its pointer
// tables address. On a cache line of its own: the nodes of one block run on
// different threads, each writing its peaks and MIDI list every block.
struct alignas(64) GraphNodeState {
    GraphNodeState() = default;
    GraphNodeState(GraphNodeState&&) noexcept = default;
    GraphNodeState& operator=(GraphNodeState&&) noexcept = default;
    GraphNodeState(const GraphNodeState&) = delete;
    GraphNodeState& operator=(const GraphNodeState&) = delete;
    ~GraphNodeState() = default;

    PortList inputs;  // per bus, per channel: maxBlock floats
    PortList outputs;  // a bus's are its inputs' pointers
    std::vector<float*> unfedInputs;  // input channels no connection feeds, zeroed each block
    // The output before gain and pan, scrubbed of non-finite samples; only
    // a node some pre-fader connection reads has this room (null otherwise).
    PortList preFaderOutputs;
    std::vector<MidiMessage> midi;  // the next block's messages; capacity 8192
    double peak = 0;  // largest absolute post-fader sample of the last block
    float rawPeak = 0;  // largest absolute raw output sample of the last block, non-finite counting as 1
    // Written by the processing thread with relaxed stores once per block,
    // read by meters() on any thread with relaxed loads.
    std::shared_ptr<std::atomic<double>> meter = std::make_shared<std::atomic<double>>(0.0);
};

// An edge's alignment delay line and where it stands; the line is empty when
// the edge needs no delay.
struct GraphEdgeState {
    std::vector<float> delay;
    std::size_t delayPos = 0;
};

// Everything processing writes, indexed like the plan's nodes and edges.
struct GraphState {
    // Every node's channels in one zeroed block, node after node, a little
    // more than the largest block apart, so that the parts a short block
    // uses lie close together.
    std::vector<float> samples;
    std::vector<GraphNodeState> nodes;
    std::vector<GraphEdgeState> edges;
    // Per thread that runs nodes, room for one node's automation values of a
    // block: one point per frame and lane, lane after lane, for the node with
    // the most lanes with points. A node's points are written just before
    // its plug-in reads them, so one buffer per thread stays in that core's
    // cache whatever the number of automated nodes; a buffer per node would
    // stream all of them through memory every block.
    std::vector<std::vector<ParameterPoint>> automation;
    std::size_t automationPoints = 0;  // the size of each buffer
};

}  // namespace vell

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio_graph.h"
#include "engine/graph_plan.h"

namespace vell {
namespace {

using Kind = GraphNodeDescription::Kind;

constexpr std::size_t kMaxChannels = 64;  // per bus, of any kind
constexpr std::size_t kMaxPluginBuses = 64;
constexpr std::size_t kMidiCapacity = 8192;
// What the account charges per channel and per automation lane for each
// frame of the largest block.
constexpr std::uint64_t kChannelBytesPerFrame = 8;
constexpr std::uint64_t kLaneBytesPerFrame = 24;

using Layout = std::vector<std::size_t>;  // channel count per bus

// What one compile call keeps while it prepares the nodes.
struct NodeCompiler {
    const std::map<std::string, PluginInstance*>& plugins;
    std::size_t maxBlock;
    bool streamSources;
    // Sources loaded by this call, shared by the nodes that name the same file.
    std::map<std::string, std::shared_ptr<OfflineAudioSource>> sources;
    std::uint64_t memory = 0;
};

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::plugin: return "plugin";
        case Kind::bus: return "bus";
        case Kind::pcm: return "pcm";
    }
    return "";
}

// The buses of one direction in a plug-in's description: one per port of that
// direction, in the order reported.
bool readPorts(const PluginDescription& description, PortDescription::Direction direction, Layout& layout) {
    layout.clear();
    for (const PortDescription& port : description.ports) {
        if (port.direction != direction) continue;
        if (port.channels < 0 || static_cast<std::size_t>(port.channels) > kMaxChannels ||
            layout.size() == kMaxPluginBuses) {
            return false;
        }
        layout.push_back(static_cast<std::size_t>(port.channels));
    }
    return true;
}

std::uint64_t channelSum(const Layout& layout) {
    std::uint64_t sum = 0;
    for (const std::size_t channels : layout) sum += channels;
    return sum;
}

// The floats from one channel's start to the next's: the largest block,
// rounded up to a cache line, and one line more. Without that line every
// channel of a power-of-two block would start in the same set of the cache,
// and a few nodes' channels would keep evicting each other.
std::size_t channelStride(std::size_t maxBlock) {
    constexpr std::size_t kLine = 16;  // floats in 64 bytes
    return (maxBlock + kLine - 1) / kLine * kLine + kLine;
}

// A pointer table shaped like `layout`, its channels taken in turn from
// `next`, one stride apart; null channels when `next` is null.
void assignPorts(const Layout& layout, float*& next, std::size_t stride, PortList& table) {
    table.assign(layout.size(), {});
    for (std::size_t bus = 0; bus < layout.size(); ++bus) {
        for (std::size_t c = 0; c < layout[bus]; ++c) {
            table[bus].push_back(next);
            if (next != nullptr) next += stride;
        }
    }
}

// The input channels of every node that no edge feeds.
void findUnfedInputs(const GraphPlan& plan, std::vector<GraphNodeState>& nodes) {
    std::vector<std::vector<std::vector<bool>>> fed(plan.nodes.size());
    for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
        for (const std::size_t channels : plan.nodes[n].inputChannels) fed[n].emplace_back(channels, false);
    }
    for (const GraphEdge& edge : plan.edges) fed[edge.to][edge.toBus][edge.toChannel] = true;
    for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
        GraphNodeState& buffers = nodes[n];
        for (std::size_t bus = 0; bus < fed[n].size(); ++bus) {
            for (std::size_t c = 0; c < fed[n][bus].size(); ++c) {
                if (!fed[n][bus][c]) buffers.unfedInputs.push_back(buffers.inputs[bus][c]);
            }
        }
    }
}

// The buffers one block of the plan writes, for blocks of up to maxBlock
// frames: every node's channels in `samples`, and MIDI room for each plug-in.
void prepareNodeBuffers(const GraphPlan& plan, std::size_t maxBlock, std::vector<float>& samples,
                        std::vector<GraphNodeState>& nodes) {
    const std::size_t stride = channelStride(maxBlock);
    std::uint64_t channels = 0;
    for (const GraphNode& node : plan.nodes) {
        channels += channelSum(node.inputChannels) +
                    channelSum(node.outputChannels) * ((node.inPlace ? 0 : 1) + (node.preFaderRead ? 1 : 0));
    }
    samples.assign(static_cast<std::size_t>(channels) * stride, 0.0f);
    float* next = samples.data();
    float* none = nullptr;
    nodes.clear();
    nodes.reserve(plan.nodes.size());
    for (const GraphNode& node : plan.nodes) {
        GraphNodeState& buffers = nodes.emplace_back();
        assignPorts(node.inputChannels, next, stride, buffers.inputs);
        if (node.inPlace) {
            buffers.outputs = buffers.inputs;
        } else {
            assignPorts(node.outputChannels, next, stride, buffers.outputs);
        }
        assignPorts(node.outputChannels, node.preFaderRead ? next : none, stride, buffers.preFaderOutputs);
        if (node.plugin != nullptr) buffers.midi.reserve(kMidiCapacity);
    }
    findUnfedInputs(plan, nodes);
}

// The state processing writes, sized for the plan and blocks of up to
// maxBlock frames: buffers, MIDI and automation capacity, delay lines.
void prepareState(const GraphPlan& plan, std::size_t maxBlock, GraphState& state) {
    prepareNodeBuffers(plan, maxBlock, state.samples, state.nodes);
    std::size_t mostLanes = 0;
    for (const GraphNode& node : plan.nodes) {
        const auto lanes = static_cast<std::size_t>(std::count_if(
            node.automation.begin(), node.automation.end(), [](const AutomationLane& lane) { return !lane.points.empty(); }));
        mostLanes = std::max(mostLanes, lanes);
    }
    state.automationPoints = mostLanes * maxBlock;
    state.automation.assign(1, std::vector<ParameterPoint>(state.automationPoints));
    state.edges.clear();
    state.edges.reserve(plan.edges.size());
    for (const GraphEdge& edge : plan.edges) {
        state.edges.push_back({std::vector<float>(edge.delayLength, 0.0f), 0});
    }
}

// The shared source for a file, loaded at most once per compile call.
bool obtainSource(NodeCompiler& compiler, const std::string& path,
                  std::shared_ptr<OfflineAudioSource>& source, std::string& error) {
    const std::string key = (compiler.streamSources ? "stream:" : "decoded:") + path;
    const auto cached = compiler.sources.find(key);
    if (cached != compiler.sources.end()) {
        source = cached->second;
        return true;
    }
    auto loaded = std::make_shared<OfflineAudioSource>();
    const bool ok = compiler.streamSources ? loaded->loadStreaming(path, error)
                                           : loaded->load(path, error);
    if (!ok) return false;
    if (!chargeGraphMemory(compiler.memory, loaded->memoryBytes())) {
        error = kGraphMemoryBudgetMessage;
        return false;
    }
    compiler.sources.emplace(key, loaded);
    source = std::move(loaded);
    return true;
}

// What a node needs of the world outside its description: a plug-in node's
// instance and the bus layouts it reports, a source node's file. The reader
// has already refused a slot that another node plays.
bool resolveNode(const GraphNodeDescription& described, NodeCompiler& compiler, GraphPlan& graph,
                 GraphNode& node, Layout& inputs, Layout& outputs, std::string& error,
                 std::string& detail) {
    node.id = described.id;
    node.slot = described.slot;
    node.kind = kindName(described.kind);
    inputs = {2};
    outputs = {2};
    if (described.kind == Kind::plugin) {
        const auto found = compiler.plugins.find(described.slot);
        if (found == compiler.plugins.end() || found->second == nullptr) {
            error = "plugin slot missing or duplicated";
            detail = "slot \"" + described.slot + "\" is not loaded";
            return false;
        }
        node.plugin = found->second;
        const PluginDescription description = node.plugin->describe();
        if (!readPorts(description, PortDescription::Direction::input, inputs) ||
            !readPorts(description, PortDescription::Direction::output, outputs)) {
            error = "unsupported bus layout";
            return false;
        }
        graph.slots[node.slot] = graph.nodes.size();
        return true;
    }
    outputs = {described.channels};
    inputs = described.kind == Kind::bus ? outputs : Layout{};
    node.inPlace = described.kind == Kind::bus;
    if (described.kind != Kind::pcm) return true;
    if (!described.filePath) {
        graph.usesPcmPipe = true;
        return true;
    }
    if (!obtainSource(compiler, *described.filePath, node.source, error)) {
        detail = described.fileItem;
        return false;
    }
    node.playsFile = true;
    return true;
}

// Prepares one described node, then appends it.
bool compileNode(const GraphNodeDescription& described, NodeCompiler& compiler, GraphPlan& graph,
                 std::string& error, std::string& detail) {
    GraphNode node;
    Layout inputs;
    Layout outputs;
    if (!resolveNode(described, compiler, graph, node, inputs, outputs, error, detail)) return false;
    for (const AutomationLane& lane : described.automation) {
        if (!chargeGraphMemory(compiler.memory, lane.points.size() * sizeof(AutomationPoint))) {
            error = kGraphMemoryBudgetMessage;
            return false;
        }
    }
    node.automation = described.automation;
    node.gain = described.gain;
    node.pan = described.pan;
    node.mute = described.mute;
    node.solo = described.solo;
    node.bypass = described.bypass;

    const std::uint64_t block = compiler.maxBlock;
    const std::uint64_t bytes = kChannelBytesPerFrame * block * (channelSum(inputs) + channelSum(outputs)) +
                                kLaneBytesPerFrame * block * node.automation.size();
    if (!chargeGraphMemory(compiler.memory, bytes)) {
        error = kGraphMemoryBudgetMessage;
        return false;
    }
    node.inputChannels = std::move(inputs);
    node.outputChannels = std::move(outputs);
    graph.anySolo = graph.anySolo || node.solo;
    graph.nodes.push_back(std::move(node));
    return true;
}

// The checks of the node the reader stopped in that come before its fault:
// its plug-in or file, and the automation it had read.
bool checkFaultedNode(const GraphNodeDescription& described, const GraphReadFault& fault,
                      NodeCompiler& compiler, GraphPlan& graph, std::string& error, std::string& detail) {
    GraphNode node;
    Layout inputs;
    Layout outputs;
    if (!resolveNode(described, compiler, graph, node, inputs, outputs, error, detail)) return false;
    if (!chargeGraphMemory(compiler.memory, fault.laneBytes)) {
        error = kGraphMemoryBudgetMessage;
        return false;
    }
    return true;
}

}  // namespace

bool AudioGraph::compile(const GraphDescription& description,
                         const std::map<std::string, PluginInstance*>& plugins, int maxBlockFrames,
                         double framesPerSecond, std::string& error, bool streamSources) {
    const GraphReadFault* fault = description.fault ? &*description.fault : nullptr;
    if ((fault != nullptr && fault->wholeDescription) || maxBlockFrames < 1 ||
        !std::isfinite(framesPerSecond) || !(framesPerSecond > 0)) {
        error = "invalid audio graph";
        return false;
    }

    detachWorkers();
    plan_ = GraphPlan{};
    state_ = GraphState{};
    plan_.sampleRate = framesPerSecond;
    maxBlock_ = 0;  // until compile succeeds, so that a half-built graph never processes
    blockPeak_ = 0;
    failureItem_.clear();

    NodeCompiler compiler{plugins, static_cast<std::size_t>(maxBlockFrames), streamSources, {}, 0};
    const std::size_t complete =
        description.nodes.size() - (fault != nullptr && fault->inLastNode && !description.nodes.empty() ? 1 : 0);
    plan_.nodes.reserve(description.nodes.size());
    for (std::size_t n = 0; n < description.nodes.size(); ++n) {
        const GraphNodeDescription& described = description.nodes[n];
        std::string detail;
        const bool ok = n < complete ? compileNode(described, compiler, plan_, error, detail)
                                     : checkFaultedNode(described, *fault, compiler, plan_, error, detail);
        if (!ok) {
            failureItem_ = described.item;
            if (!detail.empty()) failureItem_ += ": " + detail;
            return false;
        }
    }
    plan_.outputIndex = description.output;
    if (!connectNodes(plan_, description.connections, error, failureItem_)) return false;
    // The reader's fault comes after everything it read, connections included.
    if (fault != nullptr) {
        error = fault->message;
        failureItem_ = fault->item;
        return false;
    }
    if (!planGraph(plan_, compiler.memory, error)) return false;
    prepareState(plan_, compiler.maxBlock, state_);
    maxBlock_ = maxBlockFrames;
    prepareLanes(1);
    useWorkers(pool_, lanesWanted_);
    return true;
}

std::string AudioGraph::describeFailure(const std::string& error) const {
    return failureItem_.empty() ? error : error + " (" + failureItem_ + ")";
}

const GraphNode* AudioGraph::slot(const std::string& name) const {
    const auto found = plan_.slots.find(name);
    return found == plan_.slots.end() ? nullptr : &plan_.nodes[found->second];
}

std::vector<MidiMessage>* AudioGraph::midiFor(const std::string& slotName, std::size_t lane) {
    const auto found = plan_.slots.find(slotName);
    // Null too after a failed compile, which sizes no state.
    if (found == plan_.slots.end() || found->second >= state_.nodes.size() || lane >= lanes_.size()) {
        return nullptr;
    }
    return &(*lanes_[lane]->nodes)[found->second].midi;
}

void AudioGraph::prepareLanes(std::size_t count) {
    lanes_.resize(count);
    for (std::size_t l = 0; l < count; ++l) {
        if (lanes_[l] == nullptr) lanes_[l] = std::make_unique<Lane>();
        Lane& lane = *lanes_[l];
        if (l == 0) {
            lane.nodes = &state_.nodes;
            continue;
        }
        prepareNodeBuffers(plan_, static_cast<std::size_t>(maxBlock_), lane.samples, lane.ownNodes);
        // Every lane publishes into the node's one meter.
        for (std::size_t n = 0; n < lane.ownNodes.size(); ++n) lane.ownNodes[n].meter = state_.nodes[n].meter;
        lane.nodes = &lane.ownNodes;
    }
}

}  // namespace vell

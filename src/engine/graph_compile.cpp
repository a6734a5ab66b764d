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
#include "protocol/json_fields.h"

namespace vell {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxNodes = 256;
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxChannels = 64;  // per bus, of any kind
constexpr std::size_t kMaxPluginBuses = 64;
constexpr std::size_t kMaxLanes = 128;
constexpr std::size_t kMaxLanePoints = 100000;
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
    std::map<std::string, std::size_t> ids;
    // Sources loaded by this call, shared by the nodes that name the same file.
    std::map<std::string, std::shared_ptr<OfflineAudioSource>> sources;
    std::uint64_t memory = 0;
    std::size_t pcmNodes = 0;
};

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

// Zeroed storage of maxBlock floats per channel and a pointer table of the same shape.
void allocatePorts(const Layout& layout, std::size_t maxBlock, GraphNode::PortStorage& storage,
                   PortList& table) {
    storage.assign(layout.size(), {});
    table.assign(layout.size(), {});
    for (std::size_t bus = 0; bus < layout.size(); ++bus) {
        storage[bus].assign(layout[bus], std::vector<float>(maxBlock, 0.0f));
        for (std::vector<float>& channel : storage[bus]) table[bus].push_back(channel.data());
    }
}

std::uint64_t channelSum(const Layout& layout) {
    std::uint64_t sum = 0;
    for (const std::size_t channels : layout) sum += channels;
    return sum;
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

// Reads the settings every kind shares; false when any of them is invalid.
// A "kind" that is not a string reads as "", which no kind matches.
// `detail` names the first setting at fault.
bool readNodeSettings(const json& element, const NodeCompiler& compiler, GraphNode& node,
                      bool& slotIsString, std::string& detail) {
    const bool idIsString = stringMember(element, "id", "", node.id);
    if (!stringMember(element, "kind", "", node.kind)) node.kind.clear();
    slotIsString = stringMember(element, "slot", node.id, node.slot);
    double gain = 1;
    double pan = 0;
    const bool gainIsNumber = numberMember(element, "gain", 1, gain);
    const bool panIsNumber = numberMember(element, "pan", 0, pan);
    const bool flagsAreBooleans = boolMember(element, "mute", false, node.mute) &&
                                  boolMember(element, "solo", false, node.solo) &&
                                  boolMember(element, "bypass", false, node.bypass);
    const json* automation = findMember(element, "automation");
    if (!idIsString || node.id.empty() || node.id.size() > kMaxIdBytes) {
        detail = "\"id\" must be a string of 1 to 128 bytes";
    } else if (compiler.ids.count(node.id) != 0) {
        detail = "another node has this id";
    } else if (!gainIsNumber || !std::isfinite(gain) || gain < 0 || gain > 4) {
        detail = "\"gain\" must be a number from 0 to 4";
    } else if (!panIsNumber || !std::isfinite(pan) || std::abs(pan) > 1) {
        detail = "\"pan\" must be a number from -1 to 1";
    } else if (!flagsAreBooleans) {
        detail = "\"mute\", \"solo\" and \"bypass\" must be booleans";
    } else if (automation != nullptr && !automation->is_array()) {
        detail = "\"automation\" must be an array";
    } else {
        node.gain = static_cast<float>(gain);
        node.pan = static_cast<float>(pan);
        return true;
    }
    return false;
}

// The bus layouts of a node by its kind, binding a plug-in node to its instance.
bool readNodeLayout(const json& element, bool slotIsString, NodeCompiler& compiler,
                    AudioGraph& graph, GraphNode& node, Layout& inputs, Layout& outputs,
                    std::string& error, std::string& detail) {
    inputs = {2};
    outputs = {2};
    if (node.kind == "plugin") {
        const auto found = slotIsString ? compiler.plugins.find(node.slot) : compiler.plugins.end();
        if (found == compiler.plugins.end() || found->second == nullptr ||
            graph.slots.count(node.slot) != 0) {
            error = "plugin slot missing or duplicated";
            if (!slotIsString) {
                detail = "\"slot\" is not a string";
            } else if (graph.slots.count(node.slot) != 0) {
                detail = "slot \"" + node.slot + "\" is already played by node \"" +
                         graph.nodes[graph.slots.at(node.slot)].id + "\"";
            } else {
                detail = "slot \"" + node.slot + "\" is not loaded";
            }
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
    if (node.kind != "bus" && node.kind != "pcm") {
        error = "unknown node kind";
        return false;
    }
    std::int64_t channels = 2;
    const std::int64_t most = node.kind == "bus" ? static_cast<std::int64_t>(kMaxChannels) : 2;
    if (!integerMember(element, "channels", 2, channels) || channels < 1 || channels > most) {
        error = "invalid channel count";
        detail = node.kind == "bus" ? "\"channels\" must be an integer from 1 to 64"
                                    : "\"channels\" must be 1 or 2";
        return false;
    }
    outputs = {static_cast<std::size_t>(channels)};
    inputs = node.kind == "bus" ? outputs : Layout{};
    return true;
}

// The source of a "pcm" node: a WAV file when "filePath" is given, else the pipe.
bool readPcmSource(const json& element, NodeCompiler& compiler, AudioGraph& graph, GraphNode& node,
                   std::string& error, std::string& detail) {
    const json* filePath = findMember(element, "filePath");
    if (filePath != nullptr) {
        if (!filePath->is_string()) {
            error = "invalid node settings";
            return false;
        }
        if (!obtainSource(compiler, filePath->get_ref<const std::string&>(), node.source, error)) {
            detail = "file " + jsonExcerpt(*filePath);
            return false;
        }
        node.playsFile = true;
    } else {
        graph.usesPcmPipe = true;
    }
    if (++compiler.pcmNodes > 1) {
        error = "only one SoundFont source is supported";
        return false;
    }
    return true;
}

// A lane's "id": a non-negative JSON integer of which the low 32 bits count.
bool readParameterId(const json& lane, std::uint32_t& id) {
    const json* value = findMember(lane, "id");
    if (value == nullptr || !value->is_number_integer()) return false;
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return false;
    id = static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xFFFFFFFFu);
    return true;
}

// False at the first bad point, with its index in `bad`.
bool readPoints(const json& points, std::vector<GraphNode::AutomationPoint>& out, std::size_t& bad) {
    double previous = -1;
    for (const json& point : points) {
        bad = out.size();
        GraphNode::AutomationPoint parsed;
        if (!point.is_object() || !numberMember(point, "seconds", -1, parsed.seconds) ||
            !numberMember(point, "value", -1, parsed.value) || !std::isfinite(parsed.seconds) ||
            !(parsed.seconds > previous) || !std::isfinite(parsed.value) || parsed.value < 0 ||
            parsed.value > 1) {
            return false;
        }
        previous = parsed.seconds;
        out.push_back(parsed);
    }
    return true;
}

bool readAutomation(const json& element, NodeCompiler& compiler, GraphNode& node, std::string& error,
                    std::string& detail) {
    const json* automation = findMember(element, "automation");
    if (automation == nullptr) return true;
    if (automation->size() > kMaxLanes) {
        error = "too many automation lanes";
        return false;
    }
    for (const json& lane : *automation) {
        const std::string laneName = "automation lane " + std::to_string(node.automation.size());
        GraphNode::AutomationLane parsed;
        const json* points = findMember(lane, "points");
        if (!readParameterId(lane, parsed.parameterId) || points == nullptr || !points->is_array() ||
            points->size() > kMaxLanePoints) {
            error = "invalid automation";
            detail = laneName;
            return false;
        }
        if (node.plugin == nullptr) {
            error = "automation requires a plugin node";
            return false;
        }
        if (!chargeGraphMemory(compiler.memory, points->size() * sizeof(GraphNode::AutomationPoint))) {
            error = kGraphMemoryBudgetMessage;
            return false;
        }
        parsed.points.reserve(points->size());
        std::size_t bad = 0;
        if (!readPoints(*points, parsed.points, bad)) {
            error = "invalid automation point";
            detail = laneName + " point " + std::to_string(bad) + ": " + jsonExcerpt((*points)[bad]) +
                     (bad > 0 ? " after " + jsonExcerpt((*points)[bad - 1]) : "");
            return false;
        }
        node.automation.push_back(std::move(parsed));
    }
    return true;
}

// Reads, validates and prepares one element of "nodes", then appends it.
bool compileNode(const json& element, NodeCompiler& compiler, AudioGraph& graph,
                 std::string& error, std::string& detail) {
    if (!element.is_object()) {
        error = "invalid node";
        return false;
    }
    GraphNode node;
    bool slotIsString = false;
    if (!readNodeSettings(element, compiler, node, slotIsString, detail)) {
        error = "invalid node settings";
        return false;
    }
    Layout inputs;
    Layout outputs;
    if (!readNodeLayout(element, slotIsString, compiler, graph, node, inputs, outputs, error, detail)) {
        return false;
    }
    if (node.kind == "pcm" && !readPcmSource(element, compiler, graph, node, error, detail)) return false;
    if (!readAutomation(element, compiler, node, error, detail)) return false;

    const std::uint64_t block = compiler.maxBlock;
    const std::uint64_t bytes = kChannelBytesPerFrame * block * (channelSum(inputs) + channelSum(outputs)) +
                                kLaneBytesPerFrame * block * node.automation.size();
    if (!chargeGraphMemory(compiler.memory, bytes)) {
        error = kGraphMemoryBudgetMessage;
        return false;
    }
    allocatePorts(inputs, compiler.maxBlock, node.inputStorage, node.inputs);
    allocatePorts(outputs, compiler.maxBlock, node.outputStorage, node.outputs);
    allocatePorts(outputs, compiler.maxBlock, node.preFaderStorage, node.preFaderOutputs);
    node.midi.reserve(kMidiCapacity);
    node.parameters.reserve(std::max<std::size_t>(node.automation.size(), 1) * compiler.maxBlock);
    compiler.ids[node.id] = graph.nodes.size();
    graph.anySolo = graph.anySolo || node.solo;
    graph.nodes.push_back(std::move(node));
    return true;
}

}  // namespace

bool chargeGraphMemory(std::uint64_t& account, std::uint64_t bytes) {
    // Saturating, so that no sum of charges can wrap back under the budget.
    account = bytes > kGraphMemoryBudget - std::min(account, kGraphMemoryBudget)
                  ? kGraphMemoryBudget + 1
                  : account + bytes;
    return account <= kGraphMemoryBudget;
}

bool AudioGraph::compile(const json& graph, const std::map<std::string, PluginInstance*>& plugins,
                         int maxBlockFrames, double framesPerSecond, std::string& error,
                         bool streamSources) {
    const json* nodeList = findMember(graph, "nodes");
    const json* connections = findMember(graph, "connections");
    if (nodeList == nullptr || !nodeList->is_array() || nodeList->empty() ||
        nodeList->size() > kMaxNodes || connections == nullptr || !connections->is_array() ||
        connections->size() > kMaxConnections || maxBlockFrames < 1 ||
        !std::isfinite(framesPerSecond) || !(framesPerSecond > 0)) {
        error = "invalid audio graph";
        return false;
    }

    nodes.clear();
    edges.clear();
    order.clear();
    slots.clear();
    incoming.clear();
    incomingStart.clear();
    outputIndex = 0;
    sampleRate = framesPerSecond;
    maxBlock = 0;  // until compile succeeds, so that a half-built graph never processes
    anySolo = false;
    usesPcmPipe = false;
    outputLatency = 0;
    outputTail = 0;
    blockPeak = 0;

    NodeCompiler compiler{plugins, static_cast<std::size_t>(maxBlockFrames), streamSources, {}, {}, 0, 0};
    nodes.reserve(nodeList->size());
    failureItem.clear();
    for (const json& element : *nodeList) {
        std::string detail;
        if (!compileNode(element, compiler, *this, error, detail)) {
            failureItem = "node " + std::to_string(nodes.size());
            if (const json* id = findMember(element, "id"); id != nullptr && id->is_string()) {
                failureItem += " " + jsonExcerpt(*id);
            }
            if (!detail.empty()) failureItem += ": " + detail;
            return false;
        }
    }

    std::string output;
    const auto found = stringMember(graph, "output", "", output) ? compiler.ids.find(output)
                                                                 : compiler.ids.end();
    if (found == compiler.ids.end()) {
        error = "output node missing";
        const json* outputMember = findMember(graph, "output");
        failureItem = outputMember == nullptr ? "\"output\" is absent"
                                              : "\"output\" is " + jsonExcerpt(*outputMember);
        return false;
    }
    outputIndex = found->second;
    if (!planGraph(*this, *connections, compiler.ids, compiler.memory, error)) return false;
    maxBlock = maxBlockFrames;
    return true;
}

std::string AudioGraph::describeFailure(const std::string& error) const {
    return failureItem.empty() ? error : error + " (" + failureItem + ")";
}

GraphNode* AudioGraph::slot(const std::string& name) {
    const auto found = slots.find(name);
    return found == slots.end() ? nullptr : &nodes[found->second];
}

}  // namespace vell

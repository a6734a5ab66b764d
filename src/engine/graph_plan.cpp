#include "engine/graph_plan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>


namespace vell {
namespace {

using Edge = AudioGraph::Edge;

constexpr std::int64_t kMaxDelaySamples = 15360000;  // all delay lines of a graph together
constexpr std::int64_t kMaxLatency = 960000;         // accumulated at any node

// Whole frames in `seconds` at `rate`, the fraction dropped; saturates so
// that an absurd rate cannot overflow.
std::int64_t framesIn(double seconds, double rate) {
    const double frames = std::trunc(seconds * rate);
    return frames >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(frames);
}

// Which end of a connection is out of range, in words.
std::string portFault(const GraphPlan& graph, const Edge& edge, double gain) {
    if (!std::isfinite(gain) || std::abs(gain) > 4) return "gain must be finite and within -4 to 4";
    const auto end = [](const GraphNode& node, const std::vector<std::size_t>& buses, std::size_t bus,
                        std::size_t channel, const char* side) -> std::string {
        const std::string name = std::string(side) + " \"" + node.id + "\"";
        if (bus >= buses.size()) {
            return name + " has " + std::to_string(buses.size()) + " " + (side[0] == 'f' ? "output" : "input") +
                   " bus(es), not bus " + std::to_string(bus);
        }
        if (channel >= buses[bus]) {
            return name + " bus " + std::to_string(bus) + " has " + std::to_string(buses[bus]) +
                   " channel(s), not channel " + std::to_string(channel);
        }
        return {};
    };
    const GraphNode& source = graph.nodes[edge.from];
    const GraphNode& destination = graph.nodes[edge.to];
    const std::string fault = end(source, source.outputChannels, edge.fromBus, edge.fromChannel, "from");
    return fault.empty() ? end(destination, destination.inputChannels, edge.toBus, edge.toChannel, "to")
                         : fault;
}

// The edge of one connection; false when a bus, a channel or the gain is out of range.
bool readConnection(const GraphConnectionDescription& connection, const GraphPlan& graph, Edge& edge,
                    std::string& error, std::string& detail) {
    edge.from = connection.from;
    edge.to = connection.to;
    edge.fromBus = connection.fromBus;
    edge.toBus = connection.toBus;
    edge.fromChannel = connection.fromChannel;
    edge.toChannel = connection.toChannel;
    edge.preFader = connection.preFader;
    const std::vector<std::size_t>& sourceBuses = graph.nodes[edge.from].outputChannels;
    const std::vector<std::size_t>& destinationBuses = graph.nodes[edge.to].inputChannels;
    if (connection.monoToStereo && edge.fromBus < sourceBuses.size() && sourceBuses[edge.fromBus] == 1 &&
        edge.fromChannel == 1) {
        edge.fromChannel = 0;
    }
    double gain = connection.gain;
    if (connection.stereoToMono && edge.toBus < destinationBuses.size() &&
        destinationBuses[edge.toBus] == 1) {
        edge.toChannel = 0;
        gain *= 0.5;
    }
    if (!std::isfinite(gain) || std::abs(gain) > 4 || edge.fromBus >= sourceBuses.size() ||
        edge.toBus >= destinationBuses.size() ||
        edge.fromChannel >= sourceBuses[edge.fromBus] || edge.toChannel >= destinationBuses[edge.toBus]) {
        error = "connection port out of range";
        detail = portFault(graph, edge, gain);
        return false;
    }
    edge.gain = static_cast<float>(gain);
    return true;
}

// Edge indices grouped by one endpoint, each group in connection order:
// node n's edges are list[start[n] .. start[n + 1]).
struct EdgeGroups {
    std::vector<std::size_t> start;
    std::vector<std::size_t> list;
};

EdgeGroups groupEdges(const std::vector<Edge>& edges, std::size_t nodeCount, bool byDestination) {
    EdgeGroups groups;
    groups.start.assign(nodeCount + 1, 0);
    for (const Edge& edge : edges) ++groups.start[(byDestination ? edge.to : edge.from) + 1];
    for (std::size_t n = 0; n < nodeCount; ++n) groups.start[n + 1] += groups.start[n];
    std::vector<std::size_t> next(groups.start.begin(), groups.start.end() - 1);
    groups.list.resize(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e) {
        groups.list[next[byDestination ? edges[e].to : edges[e].from]++] = e;
    }
    return groups;
}

// Kahn's algorithm: sources in node order first, then each node as the last
// of its feeding connections (taken in order, each in connection order) is
// done.
bool orderNodes(GraphPlan& graph, const EdgeGroups& outgoing, std::vector<std::size_t> inDegree,
                std::string& error) {
    graph.order.clear();
    for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
        if (inDegree[n] == 0) graph.order.push_back(n);
    }
    for (std::size_t taken = 0; taken < graph.order.size(); ++taken) {
        const std::size_t u = graph.order[taken];
        for (std::size_t k = outgoing.start[u]; k < outgoing.start[u + 1]; ++k) {
            const std::size_t to = graph.edges[outgoing.list[k]].to;
            if (--inDegree[to] == 0) graph.order.push_back(to);
        }
    }
    if (graph.order.size() < graph.nodes.size()) {
        error = "audio feedback cycles are not supported";
        return false;
    }
    return true;
}

// Delay lengths on every edge whose source is early, transport offsets for
// effects whose input lags, and the latency and tail reaching the output.
bool planLatency(GraphPlan& graph, std::uint64_t& memoryAccount, std::string& error) {
    const std::int64_t pipeDelay = framesIn(0.05, graph.sampleRate);
    const std::int64_t twoSeconds = framesIn(2, graph.sampleRate);
    const std::int64_t tailCap = framesIn(30, graph.sampleRate);
    std::vector<std::int64_t> latency(graph.nodes.size(), 0);
    std::vector<std::int64_t> tail(graph.nodes.size(), 0);
    std::int64_t totalDelay = 0;
    for (const std::size_t u : graph.order) {
        GraphNode& node = graph.nodes[u];
        const std::size_t first = graph.incomingStart[u];
        const std::size_t last = graph.incomingStart[u + 1];
        std::int64_t maxIn = 0;
        std::int64_t maxTailIn = 0;
        for (std::size_t k = first; k < last; ++k) {
            const std::size_t from = graph.edges[graph.incoming[k]].from;
            maxIn = std::max(maxIn, latency[from]);
            maxTailIn = std::max(maxTailIn, tail[from]);
        }
        for (std::size_t k = first; k < last; ++k) {
            Edge& edge = graph.edges[graph.incoming[k]];
            const std::int64_t d = maxIn - latency[edge.from];
            totalDelay += d;
            if (totalDelay > kMaxDelaySamples) {
                error = "delay memory budget exceeded";
                return false;
            }
            if (!chargeGraphMemory(memoryAccount, 4 * static_cast<std::uint64_t>(d))) {
                error = kGraphMemoryBudgetMessage;
                return false;
            }
            edge.delayLength = static_cast<std::size_t>(d);
        }

        const bool isInstrument = node.plugin != nullptr && node.plugin->descriptor().isInstrument;
        const bool runsPlugin = node.plugin != nullptr && !node.bypass;
        node.transportOffset = node.plugin != nullptr && !isInstrument ? maxIn : 0;
        graph.anyTransportOffset = graph.anyTransportOffset || node.transportOffset != 0;
        std::int64_t ownLatency = 0;
        std::int64_t ownTail = 0;
        if (node.kind == "pcm") {
            ownLatency = node.playsFile ? 0 : pipeDelay;
            ownTail = twoSeconds;
        } else if (runsPlugin) {
            ownLatency = node.plugin->latencySamples();
            // Capped before widening: a plug-in may report any unsigned tail.
            const auto reported = std::min(node.plugin->tailSamples(), static_cast<std::uint64_t>(tailCap));
            ownTail = std::max(static_cast<std::int64_t>(reported), isInstrument ? twoSeconds : 0);
        }
        latency[u] = maxIn + ownLatency;
        tail[u] = std::min(maxTailIn + ownTail, tailCap);
        if (ownLatency < 0 || latency[u] > kMaxLatency) {
            error = "plugin latency out of range";
            return false;
        }
    }
    graph.outputLatency = latency[graph.outputIndex];
    graph.outputTail = tail[graph.outputIndex];
    return true;
}

// Marks audible every node reachable from a soloed node along the edges or
// against them; several solos combine by union.
void planSolo(GraphPlan& graph, const EdgeGroups& outgoing) {
    for (GraphNode& node : graph.nodes) node.audible = !graph.anySolo;
    if (!graph.anySolo) return;
    std::vector<std::size_t> queue;
    queue.reserve(graph.nodes.size());
    for (const bool forward : {true, false}) {
        std::vector<bool> visited(graph.nodes.size(), false);
        queue.clear();
        for (std::size_t n = 0; n < graph.nodes.size(); ++n) {
            if (graph.nodes[n].solo) {
                visited[n] = true;
                queue.push_back(n);
            }
        }
        for (std::size_t taken = 0; taken < queue.size(); ++taken) {
            const std::size_t u = queue[taken];
            graph.nodes[u].audible = true;
            const std::size_t first = forward ? outgoing.start[u] : graph.incomingStart[u];
            const std::size_t last = forward ? outgoing.start[u + 1] : graph.incomingStart[u + 1];
            for (std::size_t k = first; k < last; ++k) {
                const Edge& edge = graph.edges[forward ? outgoing.list[k] : graph.incoming[k]];
                const std::size_t next = forward ? edge.to : edge.from;
                if (!visited[next]) {
                    visited[next] = true;
                    queue.push_back(next);
                }
            }
        }
    }
}

// Marks each node's first incoming edge into every channel, and the nodes
// whose pre-fader outputs a connection reads.
void planChannelFeeds(GraphPlan& graph) {
    std::vector<std::vector<bool>> written;  // per bus, per channel of the node at hand
    for (std::size_t u = 0; u < graph.nodes.size(); ++u) {
        written.clear();
        for (const std::size_t channels : graph.nodes[u].inputChannels) written.emplace_back(channels, false);
        for (std::size_t k = graph.incomingStart[u]; k < graph.incomingStart[u + 1]; ++k) {
            Edge& edge = graph.edges[graph.incoming[k]];
            edge.firstIntoChannel = !written[edge.toBus][edge.toChannel];
            written[edge.toBus][edge.toChannel] = true;
            if (edge.preFader) graph.nodes[edge.from].preFaderRead = true;
        }
    }
}

}  // namespace

bool connectNodes(GraphPlan& graph, const std::vector<GraphConnectionDescription>& connections,
                  std::string& error, std::string& failureItem) {
    graph.edges.reserve(connections.size());
    for (const GraphConnectionDescription& connection : connections) {
        Edge edge;
        std::string detail;
        if (!readConnection(connection, graph, edge, error, detail)) {
            failureItem = connection.item;
            if (!detail.empty()) failureItem += ": " + detail;
            return false;
        }
        graph.edges.push_back(std::move(edge));
    }
    return true;
}

bool planGraph(GraphPlan& graph, std::uint64_t& memoryAccount, std::string& error) {
    std::vector<std::size_t> inDegree(graph.nodes.size(), 0);
    for (const Edge& edge : graph.edges) ++inDegree[edge.to];
    EdgeGroups incoming = groupEdges(graph.edges, graph.nodes.size(), true);
    graph.incoming = std::move(incoming.list);
    graph.incomingStart = std::move(incoming.start);
    const EdgeGroups outgoing = groupEdges(graph.edges, graph.nodes.size(), false);
    planChannelFeeds(graph);

    if (!orderNodes(graph, outgoing, std::move(inDegree), error)) return false;
    if (!planLatency(graph, memoryAccount, error)) return false;
    planSolo(graph, outgoing);
    return true;
}

}  // namespace vell

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/graph_description.h"
#include "engine/audio_graph.h"

// Shared by the two phases of AudioGraph::compile; not for other callers.
namespace vell {

// The second phase, after every node is prepared: reads the connections
// into edges, checking their buses and channels against the nodes'.
// On failure `failureItem` names the connection at fault.
bool connectNodes(GraphPlan& graph, const std::vector<GraphConnectionDescription>& connections,
                  std::string& error, std::string& failureItem);

// Then, with the output node known: orders the nodes, plans latency
// compensation and tails, and works out solo audibility.
bool planGraph(GraphPlan& graph, std::uint64_t& memoryAccount, std::string& error);

}  // namespace vell

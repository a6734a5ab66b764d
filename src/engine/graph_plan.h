#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/audio_graph.h"

// Shared by the two phases of AudioGraph::compile; not for other callers.
namespace vell {

// Everything a compile allocates, delay lines included, is charged to one
// account with this ceiling.
inline constexpr std::uint64_t kGraphMemoryBudget = 536870912;  // 512 MiB
inline constexpr const char* kGraphMemoryBudgetMessage = "audio graph memory budget exceeded";

// Adds `bytes` to the account; false once it exceeds the budget.
bool chargeGraphMemory(std::uint64_t& account, std::uint64_t bytes);

// The second phase, after every node is prepared and the output node found:
// reads the connections into edges, orders the nodes, plans latency
// compensation and tails, and works out solo audibility.
bool planGraph(AudioGraph& graph, const nlohmann::json& connections,
               const std::map<std::string, std::size_t>& ids, std::uint64_t& memoryAccount,
               std::string& error);

}  // namespace vell

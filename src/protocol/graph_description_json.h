#pragma once

#include <nlohmann/json.hpp>

#include "core/graph_description.h"

namespace vell {

// Reads a graph description ("nodes", "connections", "output") the way the
// render's "routing" and the session's "graph" requests carry it, checking
// every rule that needs no plug-in, file or memory. Reading stops at the
// first broken rule and leaves it in `fault` for compiling to report in
// description order (see GraphReadFault).
GraphDescription readGraphDescription(const nlohmann::json& graph);

}  // namespace vell

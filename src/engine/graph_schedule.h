#pragma once

#include <cstddef>
#include <vector>

namespace vell {

// How several threads share one block of a compiled graph, worked out once
// at compile time. Nodes are claimed in `order`, which lists them level by
// level (a node's level is the longest chain of connections leading to it),
// so every node a claimed node waits for was claimed before it and the
// threads can never wait on each other in a circle.
//
// Node n waits for the nodes waits[waitStart[n] .. waitStart[n + 1]): the
// distinct nodes feeding it, and the node before it that reads the same clip
// or the PCM pipe (a streamed clip and the pipe serve one thread at a time).
struct GraphSchedule {
    std::vector<std::size_t> order;
    std::vector<std::size_t> waits;
    std::vector<std::size_t> waitStart;
    std::size_t width = 1;  // the most nodes on one level: more threads than this find nothing to do
};

struct GraphPlan;

// Fills plan.schedule from the plan's nodes, edges and order.
void planSchedule(GraphPlan& plan);

}  // namespace vell

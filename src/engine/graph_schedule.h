#pragma once

#include <cstddef>
#include <vector>

namespace vell {

// How several threads share one block of a compiled graph, worked out once
// at compile time. The threads claim nodes in the plan's order, which lists
// them level by level (a node's level is the longest chain of connections
// leading to it; the order releases each node with its last feed, first in,
// first out), so every node a claimed node waits for was claimed before it
// and the threads can never wait on each other in a circle.
//
// Node n waits for the nodes waits[waitStart[n] .. waitStart[n + 1]): the
// distinct nodes feeding it. Nothing else is shared between nodes: each
// plug-in plays in one node, and a graph holds at most one "pcm" node, the
// one reader of its clip or of the PCM pipe.
struct GraphSchedule {
    std::vector<std::size_t> waits;
    std::vector<std::size_t> waitStart;
    std::size_t width = 1;  // the most nodes on one level: more threads than this find nothing to do
};

struct GraphPlan;

// Fills plan.schedule from the plan's edges and order.
void planSchedule(GraphPlan& plan);

}  // namespace vell

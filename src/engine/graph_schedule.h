#pragma once

#include <cstddef>
#include <vector>

namespace vell {

// How several threads share the blocks of a compiled graph, worked out once
// at compile time. A node's level is the longest chain of connections
// leading to it; the plan's order lists the nodes level by level (releasing
// each node with its last feed, first in, first out). Threads run a node's
// block once the nodes it waits for have finished that block, preferring
// the least block plus level (the plan's order breaking ties), so that the
// blocks in flight advance as a wavefront.
//
// Node n waits for the nodes waits[waitStart[n] .. waitStart[n + 1]): the
// distinct nodes feeding it. Nothing else is shared between nodes: each
// plug-in plays in one node, and a graph holds at most one "pcm" node, the
// one reader of its clip or of the PCM pipe.
struct GraphSchedule {
    std::vector<std::size_t> waits;
    std::vector<std::size_t> waitStart;
    std::vector<std::size_t> level;  // per node: the longest chain of connections leading to it
};

struct GraphPlan;

// Fills plan.schedule from the plan's edges and order.
void planSchedule(GraphPlan& plan);

}  // namespace vell

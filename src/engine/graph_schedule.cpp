#include "engine/graph_schedule.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>

#include "engine/audio_graph.h"

namespace vell {

void planSchedule(GraphPlan& plan) {
    const std::size_t count = plan.nodes.size();
    GraphSchedule& schedule = plan.schedule;
    std::vector<std::size_t> level(count, 0);
    for (const std::size_t u : plan.order) {
        for (std::size_t k = plan.incomingStart[u]; k < plan.incomingStart[u + 1]; ++k) {
            level[u] = std::max(level[u], level[plan.edges[plan.incoming[k]].from] + 1);
        }
    }
    schedule.order = plan.order;
    std::stable_sort(schedule.order.begin(), schedule.order.end(),
                     [&level](std::size_t a, std::size_t b) { return level[a] < level[b]; });
    std::vector<std::size_t> perLevel(count, 0);
    schedule.width = 1;
    for (const std::size_t u : schedule.order) schedule.width = std::max(schedule.width, ++perLevel[level[u]]);

    std::vector<std::vector<std::size_t>> waits(count);
    for (std::size_t u = 0; u < count; ++u) {
        for (std::size_t k = plan.incomingStart[u]; k < plan.incomingStart[u + 1]; ++k) {
            waits[u].push_back(plan.edges[plan.incoming[k]].from);
        }
    }
    // A clip streamed from disk and the PCM pipe each serve one thread at a time.
    std::map<const void*, std::size_t> lastReader;
    for (const std::size_t u : schedule.order) {
        const GraphNode& node = plan.nodes[u];
        const void* reader = node.source != nullptr ? static_cast<const void*>(node.source.get())
                             : node.kind == "pcm"   ? static_cast<const void*>(&plan)
                                                    : nullptr;
        if (reader == nullptr) continue;
        const auto [previous, first] = lastReader.try_emplace(reader, u);
        if (!first) {
            waits[u].push_back(previous->second);
            previous->second = u;
        }
    }
    schedule.waits.clear();
    schedule.waitStart.assign(1, 0);
    for (std::vector<std::size_t>& list : waits) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        schedule.waits.insert(schedule.waits.end(), list.begin(), list.end());
        schedule.waitStart.push_back(schedule.waits.size());
    }
}

}  // namespace vell

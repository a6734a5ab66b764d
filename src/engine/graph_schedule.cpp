#include "engine/graph_schedule.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/audio_graph.h"

namespace vell {

void planSchedule(GraphPlan& plan) {
    const std::size_t count = plan.nodes.size();
    GraphSchedule& schedule = plan.schedule;
    std::vector<std::size_t>& level = schedule.level;
    level.assign(count, 0);
    for (const std::size_t u : plan.order) {
        for (std::size_t k = plan.incomingStart[u]; k < plan.incomingStart[u + 1]; ++k) {
            level[u] = std::max(level[u], level[plan.edges[plan.incoming[k]].from] + 1);
        }
    }

    std::vector<std::vector<std::size_t>> waits(count);
    for (std::size_t u = 0; u < count; ++u) {
        for (std::size_t k = plan.incomingStart[u]; k < plan.incomingStart[u + 1]; ++k) {
            waits[u].push_back(plan.edges[plan.incoming[k]].from);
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

#include "render/render_jobs.h"

#include <sched.h>

#include <algorithm>

#include "core/argument_value.h"

namespace vell {

std::size_t availableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    const int count = CPU_COUNT(&cores);
    return std::clamp<std::size_t>(count > 0 ? static_cast<std::size_t>(count) : 1, 1, kMaxRenderJobs);
}

bool readRenderJobs(const std::vector<std::string>& args, std::size_t& jobs) {
    if (!hasArgument(args, "--jobs")) {
        jobs = availableCores();
        return true;
    }
    const std::string text = argumentValue(args, "--jobs");
    if (text.empty()) return false;
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
        if (value > kMaxRenderJobs) return false;
    }
    if (value == 0) return false;
    jobs = value;
    return true;
}

}  // namespace vell

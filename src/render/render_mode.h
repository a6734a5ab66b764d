#pragma once

#include <string>
#include <vector>

namespace vell {

// What runRenderMode returns, having written nothing, for a malformed
// command line (a bad "--jobs"): the caller prints the usage text.
inline constexpr int kRenderUsageStatus = 2;

// The render mode's entry point: bounces the arrangement of the request file
// named by "--request" into a raw float stereo file on "--jobs" threads,
// reporting progress as JSON lines. Takes the arguments after the mode word;
// 0 after the success line, 1 after a failure line, kRenderUsageStatus.
int runRenderMode(const std::vector<std::string>& args);

}  // namespace vell

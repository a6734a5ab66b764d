#pragma once

#include <string>
#include <vector>

namespace vell {

// The render mode's entry point: bounces the arrangement of the request file
// named by "--request" into a raw float stereo file, reporting progress as
// JSON lines. Takes the arguments after the mode word; 0 after the success
// line, 1 after a failure line.
int runRenderMode(const std::vector<std::string>& args);

}  // namespace vell

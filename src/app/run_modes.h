#pragma once

#include <string>
#include <vector>

// The run modes' entry points. Each takes the arguments after the mode word
// and returns the process exit status.
namespace vell {

// Prints the audio classes of the bundle named by "--path" as one JSON line.
// 0 on success, 1 when the bundle cannot be scanned, 2 for a bad "--format".
int runScanMode(const std::vector<std::string>& args);

}  // namespace vell

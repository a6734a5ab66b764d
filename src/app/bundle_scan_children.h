#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vell {

// How one child scan ended.
struct ChildScanResult {
    std::string output;      // everything it wrote to standard output
    bool timedOut = false;   // killed at its time limit
    bool outputTooLarge = false;  // killed for writing more than the limit
    int signal = 0;          // the signal that ended it, 0 if it exited
    int exitStatus = -1;     // its exit status when it exited
    std::string startError;  // set when it could not be started at all
};

struct ChildScanOptions {
    std::string executable;              // the program to run
    std::vector<std::string> arguments;  // after the bundle's own --path
    std::chrono::milliseconds timeLimit{30000};
    std::size_t jobs = 1;                // children at most at a time
    std::size_t outputLimit = 64u << 20;  // a child writing more is killed
};

// Runs `executable scan --path <bundle> arguments...` for each bundle, in a
// process group of its own with standard input from /dev/null and standard
// error shared, `jobs` at a time; a child still running at its time limit,
// or writing past the output limit, is killed with its group, and whatever
// a child leaves running in its group is killed when it ends.
// `finished(index, result)` is called on the calling thread as each ends, in
// whatever order they end. Main thread; uses no threads of its own.
void runChildScans(const std::vector<std::string>& bundles, const ChildScanOptions& options,
                   const std::function<void(std::size_t, ChildScanResult&&)>& finished);

// The running program's own executable, for starting copies of it.
std::string ownExecutable();

}  // namespace vell

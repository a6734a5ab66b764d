#pragma once

#include <string>
#include <vector>

// The run modes' entry points. Each takes the arguments after the mode word
// and returns the process exit status.
namespace vell {

// Prints the audio classes of the bundle named by "--path" as one JSON line.
// 0 on success, 1 when the bundle cannot be scanned, 2 for a bad "--format".
// A "--path" that is a folder of bundles, or none at all (the standard
// folders), scans each bundle beneath in a child process: a line per bundle
// and a summary line, 0 (1 for a folder that cannot be read, 2 for a bad
// option).
int runScanMode(const std::vector<std::string>& args);

// Bounces the arrangement of the request file named by "--request" into a
// raw float stereo file, reporting progress as JSON lines. 0 after the
// success line, 1 after a failure line.
int runRenderMode(const std::vector<std::string>& args);

// The long-running engine driven by JSON-lines requests on standard input,
// with live audio and the PCM stream on descriptor 3. "--headless" runs it
// without the main-thread event loop (and so without editor windows). Always 0.
int runSessionMode(const std::vector<std::string>& args);

}  // namespace vell

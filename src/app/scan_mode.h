#pragma once

#include <string>
#include <vector>

namespace vell {

// The scan mode's entry point: prints the audio classes of the bundle named
// by "--path" as one JSON line. 0 on success, 1 when the bundle cannot be
// scanned, 2 for a bad "--format". A "--path" that is a folder of bundles, or
// none at all (the standard folders), scans each bundle beneath in a child
// process: a line per bundle and a summary line, 0 (1 for a folder that
// cannot be read, 2 for a bad option). Takes the arguments after the mode
// word.
int runScanMode(const std::vector<std::string>& args);

}  // namespace vell

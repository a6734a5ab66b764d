#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vell {

class ProtocolWriter;

struct FolderScanOptions {
    std::vector<std::string> folders;
    bool details = false;
    std::chrono::milliseconds timeLimit{30000};  // per bundle
    std::string cacheFile;                       // empty: no cache
};

// Scans every bundle beneath the folders, each in a child process of this
// program, and writes one line per bundle in path order, then the summary
// line. Always 0: a bundle that fails is reported in its own line.
int runFolderScan(const FolderScanOptions& options, ProtocolWriter& writer);

}  // namespace vell

#pragma once

#include <string>
#include <vector>

namespace vell::test {

// The third-party VST3 effects Debian's zam-plugins package installs; every
// one must load, scan and run.
inline const std::vector<std::string>& zamBundleNames() {
    static const std::vector<std::string> names = {
        "ZaMaximX2", "ZaMultiComp", "ZaMultiCompX2", "ZamAutoSat", "ZamComp",  "ZamCompX2",
        "ZamDelay",  "ZamDynamicEQ", "ZamEQ2",       "ZamGEQ31",   "ZamGate",  "ZamGateX2",
        "ZamGrains", "ZamHeadX2",   "ZamPhono",      "ZamTube",    "ZamVerb"};
    return names;
}

inline std::string zamBundlePath(const std::string& name) {
    return "/usr/lib/vst3/" + name + ".vst3";
}

}  // namespace vell::test

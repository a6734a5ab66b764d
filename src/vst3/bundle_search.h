#pragma once

#include <string>
#include <vector>

namespace vell {

// True when `path` names one module to scan rather than a folder of them: a
// file, a folder whose name ends in ".vst3" (trailing slashes aside), or a
// folder holding "Contents". Also true for a path that does not exist, so
// that the module loader reports it.
bool isVst3ModulePath(const std::string& path);

// The folders searched when no path is given, in this order: ~/.vst3 (when
// HOME is set), /usr/lib/vst3, /usr/local/lib/vst3, then every non-empty entry
// of the colon-separated VST3_PATH.
std::vector<std::string> standardVst3Folders();

// Every bundle beneath the folders, as canonical paths (symlinks resolved,
// no trailing slash), sorted and without repeats, so that a bundle reached
// twice is listed once. A ".vst3" folder is a bundle and is not searched
// further; a ".vst3" file is a module of its own. Folders are followed
// through symlinks, each once. Folders that cannot be read are passed over.
std::vector<std::string> findVst3Bundles(const std::vector<std::string>& folders);

}  // namespace vell

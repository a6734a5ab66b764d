#include "vst3/bundle_search.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

namespace vell {
namespace fs = std::filesystem;

namespace {

bool hasBundleSuffix(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    return name.size() > 5 && name.ends_with(".vst3");
}

void search(const fs::path& folder, std::set<std::string>& visited, std::set<std::string>& bundles) {
    std::error_code error;
    const fs::path canonical = fs::canonical(folder, error);
    if (error || !visited.insert(canonical.string()).second) return;
    fs::directory_iterator entries(canonical, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        // status() follows symlinks: a link to a bundle or a folder counts as one.
        const fs::file_status status = entry.status(error);
        if (error) continue;
        const bool bundleName = hasBundleSuffix(entry.path().filename().string());
        if (bundleName && (fs::is_directory(status) || fs::is_regular_file(status))) {
            const fs::path bundle = fs::canonical(entry.path(), error);
            if (!error) bundles.insert(bundle.string());
        } else if (fs::is_directory(status)) {
            search(entry.path(), visited, bundles);
        }
    }
}

}  // namespace

bool isVst3ModulePath(const std::string& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return true;
    return hasBundleSuffix(path) || fs::exists(fs::path(path) / "Contents", error);
}

std::vector<std::string> standardVst3Folders() {
    std::vector<std::string> folders;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) {
        folders.push_back(std::string(home) + "/.vst3");
    }
    folders.push_back("/usr/lib/vst3");
    folders.push_back("/usr/local/lib/vst3");
    if (const char* list = std::getenv("VST3_PATH"); list != nullptr) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) folders.emplace_back(entry);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return folders;
}

std::vector<std::string> findVst3Bundles(const std::vector<std::string>& folders) {
    std::set<std::string> visited;
    std::set<std::string> bundles;
    for (const std::string& folder : folders) search(folder, visited, bundles);
    return {bundles.begin(), bundles.end()};
}

}  // namespace vell

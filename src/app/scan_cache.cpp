#include "app/scan_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vst3/hosting/module.h"
#include "protocol/protocol_writer.h"

namespace vell {
namespace {

// Raised whenever the meaning of a stored line changes.
constexpr int kCacheFormat = 1;

}  // namespace

bool isScanSuccessLine(const nlohmann::json& line) {
    if (!line.is_object()) return false;
    const auto ok = line.find("ok");
    const auto plugins = line.find("plugins");
    return ok != line.end() && *ok == true && plugins != line.end() && plugins->is_array();
}

bool stampModule(const std::string& bundle, bool details, ModuleStamp& stamp) {
    std::string library;
    std::string reason;
    struct stat info {};
    if (!vell::vst3::moduleLibraryPath(bundle, library, reason) ||
        ::stat(library.c_str(), &info) != 0) {
        return false;
    }
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.details = details;
    return true;
}

void ScanCache::load(const std::string& file) {
    entries.clear();
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    const nlohmann::json stored = nlohmann::json::parse(in, nullptr, false);
    const auto format = stored.is_object() ? stored.find("format") : stored.end();
    if (format == stored.end() || !format->is_number_integer() || *format != kCacheFormat) return;
    const auto bundles = stored.find("bundles");
    if (bundles == stored.end() || !bundles->is_object()) return;
    for (const auto& [bundle, entry] : bundles->items()) {
        if (!entry.is_object()) continue;
        const auto size = entry.find("size");
        const auto modified = entry.find("modifiedNs");
        const auto details = entry.find("details");
        const auto line = entry.find("line");
        if (size == entry.end() || !size->is_number_unsigned() || modified == entry.end() ||
            !modified->is_number_integer() || details == entry.end() || !details->is_boolean() ||
            line == entry.end() || !isScanSuccessLine(*line)) {
            continue;
        }
        entries[bundle] = {{size->get<std::uint64_t>(), modified->get<std::int64_t>(), details->get<bool>()},
                           *line};
    }
}

const nlohmann::json* ScanCache::find(const std::string& bundle, const ModuleStamp& stamp) const {
    const auto entry = entries.find(bundle);
    return entry != entries.end() && entry->second.stamp == stamp ? &entry->second.line : nullptr;
}

void ScanCache::store(const std::string& bundle, const ModuleStamp& stamp, const nlohmann::json& line) {
    entries[bundle] = {stamp, line};
}

void ScanCache::forgetMissing() {
    std::erase_if(entries, [](const auto& entry) {
        std::error_code error;
        return !std::filesystem::exists(entry.first, error);
    });
}

bool ScanCache::save(const std::string& file, std::string& error) const {
    nlohmann::json bundles = nlohmann::json::object();
    for (const auto& [bundle, entry] : entries) {
        bundles[bundle] = {{"details", entry.stamp.details},
                           {"line", entry.line},
                           {"modifiedNs", entry.stamp.modifiedNs},
                           {"size", entry.stamp.size}};
    }
    const std::string text = serializeLine({{"bundles", bundles}, {"format", kCacheFormat}}) + "\n";
    // Unique per process, so that two scans sharing a cache never mix their writes.
    const std::string temporary = file + "." + std::to_string(::getpid()) + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) {
        error = "cannot write the cache " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), file.c_str()) != 0) {
        error = "cannot write the cache " + file + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace vell

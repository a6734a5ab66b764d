#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace vell {

// What identifies one build of a module: its shared object's size and
// modification time, and whether the line holds the details.
struct ModuleStamp {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool details = false;

    bool operator==(const ModuleStamp&) const = default;
};

// {"ok":true,"plugins":[...],...}: the only lines stored, and the only ones
// taken back from the file.
bool isScanSuccessLine(const nlohmann::json& line);

// The stamp of the shared object a bundle loads; false when it has none.
bool stampModule(const std::string& bundle, bool details, ModuleStamp& stamp);

// The successful scan lines of earlier folder scans, by bundle path, in a
// JSON file of their own. A missing, unreadable or foreign file is an empty
// cache: it only ever saves work.
class ScanCache {
public:
    void load(const std::string& file);
    // The line stored for the bundle under this stamp, or null.
    const nlohmann::json* find(const std::string& bundle, const ModuleStamp& stamp) const;
    void store(const std::string& bundle, const ModuleStamp& stamp, const nlohmann::json& line);
    // Drops the entries of bundles that no longer exist.
    void forgetMissing();
    // Writes the file whole through a temporary beside it, so a reader never
    // sees half of it; false with the reason when it cannot.
    bool save(const std::string& file, std::string& error) const;

private:
    struct Entry {
        ModuleStamp stamp;
        nlohmann::json line;
    };
    std::map<std::string, Entry> entries;
};

}  // namespace vell

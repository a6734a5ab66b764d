#include "core/log_line.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vell {

bool parseLogLevel(std::string_view text, LogLevel& level) {
    static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
        {"error", LogLevel::error}, {"warn", LogLevel::warn}, {"info", LogLevel::info}, {"debug", LogLevel::debug}};
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            level = value;
            return true;
        }
    }
    return false;
}

LogLevel logLevel() {
    // Read once; the environment is not expected to change while the process runs.
    static const LogLevel level = [] {
        LogLevel chosen = LogLevel::info;
        const char* text = std::getenv("VELL_LOG");
        if (text != nullptr && *text != '\0' && !parseLogLevel(text, chosen)) {
            std::fprintf(stderr, "[vell-plugin-host] VELL_LOG=%s is not one of error, warn, info, debug; using info\n",
                         text);
            std::fflush(stderr);
        }
        return chosen;
    }();
    return level;
}

bool logEnabled(LogLevel level) { return level <= logLevel(); }

void logLine(LogLevel level, const std::string& message) {
    if (!logEnabled(level)) return;
    std::fprintf(stderr, "[vell-plugin-host] %s\n", message.c_str());
    std::fflush(stderr);
}

void logLine(const std::string& message) { logLine(LogLevel::info, message); }

}  // namespace vell

#pragma once

#include <string>
#include <string_view>

namespace vell {

// How much goes to standard error, chosen by VELL_LOG ("error", "warn",
// "info" or "debug"). Each level includes the ones before it; without
// VELL_LOG, or with any other value, it is info.
enum class LogLevel { error, warn, info, debug };

// The level of this process, read from VELL_LOG at the first call.
LogLevel logLevel();
bool logEnabled(LogLevel level);
// The level a VELL_LOG value names; false for anything else.
bool parseLogLevel(std::string_view text, LogLevel& level);

// Writes "[vell-plugin-host] <message>" and a newline to standard error when
// `level` is enabled. Takes no lock; any thread may call it.
void logLine(LogLevel level, const std::string& message);
// An info line.
void logLine(const std::string& message);

}  // namespace vell

#pragma once

#include <string>

namespace vell {

// Writes "[vell-plugin-host] <message>" and a newline to standard error.
// Takes no lock; any thread may call it.
void logLine(const std::string& message);

}  // namespace vell

/*
 * Prints one prefixed line and flushes it at once.
 */
#include "protocol/log_line.h"

#include <cstdio>

namespace vell {

void logLine(const std::string& message) {
    std::fprintf(stderr, "[vell-plugin-host] %s\n", message.c_str());
    std::fflush(stderr);
}

}  // namespace vell

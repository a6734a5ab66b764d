#pragma once

#include <unistd.h>

#include <cstdio>

namespace vell {

// Sends the protocol lines a mode writes to /dev/null while it lives, so
// that they neither cost terminal time nor mix with the report.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        std::FILE* sink = std::fopen("/dev/null", "w");
        ::dup2(::fileno(sink), STDOUT_FILENO);
        std::fclose(sink);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

}  // namespace vell

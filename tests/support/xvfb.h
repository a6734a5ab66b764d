#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace vell::test {

// A virtual X server of the test's own on a free display. While the object
// lives, DISPLAY names it, for the code under test and for every process and
// fork the test starts; the destructor ends the server and restores DISPLAY.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // The server accepts connections.
    bool ready() const { return !display_.empty(); }
    // ":N", or empty when it did not start.
    const std::string& display() const { return display_; }
    // Why it did not start.
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
    std::string error_;
    std::optional<std::string> previousDisplay_;
};

}  // namespace vell::test

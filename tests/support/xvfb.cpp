#include "support/xvfb.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace vell::test {
namespace {

// Where PATH finds `name`; empty when it is nowhere.
std::string findExecutable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = directory + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

Xvfb::Xvfb() {
    const std::string executable = findExecutable("Xvfb");
    if (executable.empty()) {
        error_ = "Xvfb is not installed (scripts/setup.sh installs it)";
        return;
    }
    // The server picks a free display and writes its number to standard
    // output once it accepts connections. Without -noreset it resets when its
    // last client leaves, refusing connections meanwhile: a test that opens a
    // second window after the first one's process ended would fail to connect.
    ChildProcess::Options options;
    options.argv = {executable, "-displayfd", "1", "-screen", "0", "1280x1024x24",
                    "-nolisten", "tcp", "-noreset"};
    // Not a program under test: the preloads a sanitizer build gives the
    // tests would make the server's keymap compiler report its leaks and fail.
    options.env = {"LD_PRELOAD="};
    server_ = std::make_unique<ChildProcess>(options);
    const auto number = server_->readLine(std::chrono::seconds(10));
    if (!number || number->empty()) {
        error_ = "Xvfb did not start: " + server_->errText();
        server_.reset();
        return;
    }
    display_ = ":" + *number;
    if (const char* previous = std::getenv("DISPLAY")) previousDisplay_ = previous;
    ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    if (!ready()) return;
    if (previousDisplay_) {
        ::setenv("DISPLAY", previousDisplay_->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    // SIGTERM lets the server remove its lock file and socket.
    server_->terminate(std::chrono::seconds(2));
}

}  // namespace vell::test

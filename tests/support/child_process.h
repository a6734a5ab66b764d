#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::test {

using namespace std::chrono_literals;

struct ProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally or timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

// A child process with pipes on its standard streams and, on request, a pipe
// on file descriptor 3. Standard output and error are buffered as they are
// drained; the destructor kills a child that is still running.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] without a slash is looked up in PATH
        std::vector<std::string> env;  // extra NAME=value entries on top of ours
        bool pipeFd3 = false;
        bool fd3Closed = false;  // start the child with descriptor 3 not open at all
        // Standard descriptors (0, 1, 2) the child starts without; the pipe
        // of a closed one reads as ended or takes no writes.
        std::vector<int> closedStandardDescriptors{};
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }

    bool writeStdin(std::string_view text);
    void closeStdin();
    bool writeFd3(const void* data, std::size_t size);
    void closeFd3();

    // The next line of standard output without its newline, or nothing when
    // none arrives in time or the stream ends first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Everything standard error has carried so far.
    const std::string& errText();
    // Waits for the exit, draining output meanwhile; -1 on timeout or signal.
    int wait(std::chrono::milliseconds timeout);
    // Asks the child to end with SIGTERM, so that it can clean up after
    // itself, and kills it if it is still there after `grace`.
    void terminate(std::chrono::milliseconds grace);
    // Whatever standard output carried that readLine has not returned yet.
    std::string pendingOut();

private:
    // Moves what is readable into the buffers; waits up to `timeout` for the first byte.
    void drain(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1, fd3_ = -1;
    std::string outBuffer_, errBuffer_;
    bool exited_ = false;
    int status_ = -1;
};

// Runs a command to completion with the given standard input.
ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input = {},
                         std::chrono::milliseconds timeout = 60s,
                         const std::vector<std::string>& env = {});

// The program under test, as built alongside the tests.
std::string hostExecutable();

}  // namespace vell::test

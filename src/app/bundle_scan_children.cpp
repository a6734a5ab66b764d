#include "app/bundle_scan_children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vell {
namespace {

using Clock = std::chrono::steady_clock;

struct Running {
    std::size_t index = 0;
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output; -1 once at its end
    Clock::time_point deadline;
    ChildScanResult result;
};

// Starts one child; on failure the reason is in result.startError.
bool start(const std::string& bundle, const ChildScanOptions& options, Running& child) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        child.result.startError = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv{options.executable, "scan", "--path", bundle};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        child.result.startError = std::string("/dev/null: ") + std::strerror(errno);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return false;
    }

    // fork rather than posix_spawn: the child must ask to be killed with
    // this process, or a hanging scan would outlive a scan that was
    // cancelled. Between fork and exec only async-signal-safe calls.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own group, so that a time limit also ends whatever it started.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(input, 0);
        ::dup2(pipeEnds[1], 1);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    const int forkError = errno;
    // Also here, so that the group exists before fork returns to the loop
    // that may kill it.
    if (pid > 0) ::setpgid(pid, pid);
    ::close(input);
    ::close(pipeEnds[1]);
    if (pid < 0) {
        ::close(pipeEnds[0]);
        child.result.startError = std::string("fork: ") + std::strerror(forkError);
        return false;
    }
    child.pid = pid;
    child.out = pipeEnds[0];
    child.deadline = Clock::now() + options.timeLimit;
    return true;
}

// Reads what is there without blocking, stopping past `limit` bytes so that
// a child that never stops writing cannot hold the loop; closes the pipe at
// its end.
void drain(Running& child, std::size_t limit) {
    char buffer[65536];
    while (child.result.output.size() <= limit) {
        const ssize_t count = ::read(child.out, buffer, sizeof buffer);
        if (count > 0) {
            child.result.output.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) return;
        ::close(child.out);
        child.out = -1;
        return;
    }
}

void kill(Running& child) {
    if (::kill(-child.pid, SIGKILL) != 0) ::kill(child.pid, SIGKILL);
}

// True once the child has been reaped, with how it ended recorded.
bool reap(Running& child, bool block) {
    int status = 0;
    pid_t pid;
    do {
        pid = ::waitpid(child.pid, &status, block ? 0 : WNOHANG);
    } while (pid < 0 && errno == EINTR);
    if (pid != child.pid) return false;
    if (WIFEXITED(status)) child.result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) child.result.signal = WTERMSIG(status);
    return true;
}

}  // namespace

std::string ownExecutable() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.string();
}

void runChildScans(const std::vector<std::string>& bundles, const ChildScanOptions& options,
                   const std::function<void(std::size_t, ChildScanResult&&)>& finished) {
    const std::size_t jobs = std::max<std::size_t>(options.jobs, 1);
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < bundles.size() || !running.empty()) {
        while (next < bundles.size() && running.size() < jobs) {
            Running child;
            child.index = next++;
            if (start(bundles[child.index], options, child)) {
                ::fcntl(child.out, F_SETFL, ::fcntl(child.out, F_GETFL) | O_NONBLOCK);
                running.push_back(std::move(child));
            } else {
                finished(child.index, std::move(child.result));
            }
        }

        // Wait for output or the nearest time limit; a child whose output
        // has ended is looked at again shortly, until it has exited.
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(1);
        std::vector<pollfd> polled;
        for (const Running& child : running) {
            wake = std::min(wake, child.out >= 0 ? child.deadline : now + std::chrono::milliseconds(5));
            if (child.out >= 0) polled.push_back({child.out, POLLIN, 0});
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)));

        for (auto child = running.begin(); child != running.end();) {
            if (child->out >= 0) drain(*child, options.outputLimit);
            bool done = false;
            child->result.outputTooLarge = child->result.output.size() > options.outputLimit;
            child->result.timedOut = !child->result.outputTooLarge && Clock::now() >= child->deadline;
            if (child->result.outputTooLarge || child->result.timedOut) {
                kill(*child);
                done = reap(*child, true);
            } else {
                done = reap(*child, false);
            }
            if (!done) {
                ++child;
                continue;
            }
            // Whatever it left running goes with it: the group outlives its
            // leader only through such processes, and its id is not reused
            // while it exists.
            ::kill(-child->pid, SIGKILL);
            // Whatever is still in the pipe was written before the exit.
            if (child->out >= 0) {
                drain(*child, options.outputLimit);
                if (child->out >= 0) ::close(child->out);
            }
            finished(child->index, std::move(child->result));
            child = running.erase(child);
        }
    }
}

}  // namespace vell

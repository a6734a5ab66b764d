/*
 * Spawns a program with pipes on its standard streams and buffers what it prints. The constructor
 * sets up descriptors and environment; afterwards readLine, wait, errText and pendingOut go
 * through drain, which moves bytes into two buffers and marks an ended stream by setting its
 * descriptor to -1. A failed start leaves pid_ at -1, so callers check started() first. Once wait
 * or terminate has reaped the child, exited_ keeps its pid from being signalled again.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace vell::test {
namespace {

using Clock = std::chrono::steady_clock;

// The -1 makes a second close harmless, and poll ignores negative descriptors, so drain can pass a
// closed stream as it is.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string hostExecutable() { return VELL_HOST_EXE; }

ChildProcess::ChildProcess(const Options& options) {
    int in[2], out[2], err[2], extra[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    if (options.pipeFd3 && ::pipe2(extra, O_CLOEXEC) != 0) return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A dup2 copy does not inherit O_CLOEXEC, so the child keeps the copies while the original
    // pipe ends close on exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Runs after the copies above, so that a descriptor listed here really ends up closed in the
    // child.
    for (const int fd : options.closedStandardDescriptors) posix_spawn_file_actions_addclose(&actions, fd);
    if (options.pipeFd3) {
        // Descriptor 3 is set after the standard ones because a pipe end copied above may itself
        // have that number, and replacing it sooner would lose it.
        posix_spawn_file_actions_adddup2(&actions, extra[0], 3);
    } else if (options.fd3Closed) {
        posix_spawn_file_actions_addclose(&actions, 3);
    } else {
        // A descriptor 3 that reads as an immediately ended stream.
        posix_spawn_file_actions_addopen(&actions, 3, "/dev/null", O_RDONLY, 0);
    }

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto& entry : options.env) {
        // The name keeps its '=', so that A=1 replaces A=0 but leaves AB=0 alone.
        const auto name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        environment.push_back(entry);
    }
    // These pointers refer into the strings of environment and args, so neither may change before
    // the spawn.
    std::vector<char*> envp, argv;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);

    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (options.pipeFd3) {
        ::close(extra[0]);
        fd3_ = extra[1];
    }
    // A child that stops reading must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    closeStdin();
    closeFd3();
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    closeFd(stdout_);
    closeFd(stderr_);
}

bool ChildProcess::writeStdin(std::string_view text) {
    return stdin_ >= 0 && writeAll(stdin_, text.data(), text.size());
}

void ChildProcess::closeStdin() { closeFd(stdin_); }

bool ChildProcess::writeFd3(const void* data, std::size_t size) {
    return fd3_ >= 0 && writeAll(fd3_, static_cast<const char*>(data), size);
}

void ChildProcess::closeFd3() { closeFd(fd3_); }

void ChildProcess::drain(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    bool first = true;
    while (stdout_ >= 0 || stderr_ >= 0) {
        pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        // Only the first poll waits; later rounds take what is already there and return once
        // nothing is ready.
        const int wait = first ? remainingMs(deadline) : 0;
        first = false;
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data still needs the read: it returns 0, which closes the
            // descriptor and stops poll from reporting it again.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            int& fd = i == 0 ? stdout_ : stderr_;
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                (i == 0 ? outBuffer_ : errBuffer_).append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                closeFd(fd);
            }
        }
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto newline = outBuffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = outBuffer_.substr(0, newline);
            outBuffer_.erase(0, newline + 1);
            return line;
        }
        // An unfinished last line stays in outBuffer_, where pendingOut can still fetch it.
        if (stdout_ < 0 || Clock::now() >= deadline) return std::nullopt;
        drain(std::chrono::milliseconds(remainingMs(deadline)));
    }
}

const std::string& ChildProcess::errText() {
    drain(0ms);
    return errBuffer_;
}

std::string ChildProcess::pendingOut() {
    drain(0ms);
    // Leaves the buffer empty, so the next call returns only newer output, whereas errText keeps
    // everything.
    return std::exchange(outBuffer_, {});
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = Clock::now() + timeout;
    while (!exited_) {
        // Checked before the deadline, so a zero timeout still notices a child that has already
        // ended.
        const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            break;
        }
        if (Clock::now() >= deadline) return -1;
        // A child blocked on a full pipe would never exit, so its output is emptied between
        // checks.
        drain(10ms);
        // With both streams closed drain returns at once; the sleep keeps this loop from spinning.
        if (stdout_ < 0 && stderr_ < 0) ::usleep(2000);
    }
    // Collect what the child wrote before it ended.
    const auto drainDeadline = Clock::now() + 2s;
    while ((stdout_ >= 0 || stderr_ >= 0) && Clock::now() < drainDeadline) drain(50ms);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    // wait also gives -1 for a child that a signal ended; exited_ tells that apart from a timeout,
    // so a reaped pid is not killed.
    if (wait(grace) < 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        exited_ = true;
    }
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::string_view input,
                         std::chrono::milliseconds timeout, const std::vector<std::string>& env) {
    ChildProcess child({argv, env});
    ProcessResult result;
    if (!child.started()) return result;
    child.writeStdin(input);
    child.closeStdin();
    result.exitStatus = child.wait(timeout);
    // A child ended by a signal has exitStatus -1 but timedOut false.
    result.timedOut = !child.exited();
    result.out = child.pendingOut();
    result.err = child.errText();
    return result;
}

}  // namespace vell::test

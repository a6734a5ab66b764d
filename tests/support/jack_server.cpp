#include "support/jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace vell::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string uniqueName() {
    static std::atomic<int> counter{0};
    return "vell-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// The path of `name` in PATH; empty when it is not there.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return {};
}

bool answers(const std::string& name) {
    return runProcess({"jack_lsp", "-s", name}, {}, 2s).exitStatus == 0;
}

// The socket and semaphores a server creates under its name; a server that
// exits normally removes them itself.
void removeLeftovers(const std::string& name) {
    const std::string socketPrefix = "jack_" + name + "_";
    const std::string semaphorePrefix = "jack_sem." + std::to_string(::getuid()) + "_" + name + "_";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string file = entry.path().filename().string();
        if (file.starts_with(socketPrefix) || file.starts_with(semaphorePrefix)) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

std::mutex lockMutex;
int lockHolders = 0;  // guarded by lockMutex
int lockFile = -1;    // guarded by lockMutex

}  // namespace

JackTestLock::JackTestLock() {
    const std::lock_guard<std::mutex> guard(lockMutex);
    if (lockHolders++ > 0) return;
    const std::string path = "/tmp/vell-jack-tests-" + std::to_string(::getuid()) + ".lock";
    lockFile = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    while (lockFile >= 0 && ::flock(lockFile, LOCK_EX) != 0 && errno == EINTR) {
    }
}

JackTestLock::~JackTestLock() {
    const std::lock_guard<std::mutex> guard(lockMutex);
    if (--lockHolders > 0 || lockFile < 0) return;
    ::close(lockFile);  // releases the lock
    lockFile = -1;
}

JackServer::JackServer() : JackServer(Options{}) {}

JackServer::JackServer(Options options)
    : options_(options), name_(uniqueName()), logPath_("/tmp/" + name_ + ".log") {}

JackServer::~JackServer() {
    // A server that did not exit cleanly keeps its slot in the user's registry
    // of servers until one of the same name starts: reclaim it, then end properly.
    if (unclean_) start();
    stop();
    std::error_code ignored;
    std::filesystem::remove(logPath_, ignored);
}

std::string JackServer::output() const {
    std::ifstream log(logPath_);
    return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
}

bool JackServer::start(std::chrono::milliseconds timeout) {
    if (running()) return true;
    // A user may run only eight JACK servers at once: tests running in
    // parallel, here or in other builds, wait for a turn.
    const auto turnDeadline = Clock::now() + 60s;
    for (;;) {
        const Launch launched = launch(timeout);
        if (launched == Launch::ready) unclean_ = false;
        if (launched != Launch::full) return launched == Launch::ready;
        if (Clock::now() >= turnDeadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

JackServer::Launch JackServer::launch(std::chrono::milliseconds timeout) {
    const std::string program = findProgram("jackd");
    // Synchronous: the server waits for every client each period, so a busy
    // test machine stretches a period instead of skipping a client in it, and
    // a recorder hears every period the program played.
    const std::vector<std::string> args{"jackd", "-S", "-n", name_, "-d", "dummy",
                                        "-r", std::to_string(options_.sampleRate),
                                        "-p", std::to_string(options_.periodFrames)};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (program.empty() || log < 0 || nothing < 0) {
        if (log >= 0) ::close(log);
        if (nothing >= 0) ::close(nothing);
        return Launch::failed;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The server goes down with
        // the thread that started it, even when the test crashes or is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nothing, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(nothing);
    if (pid < 0) return Launch::failed;
    pid_ = pid;

    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            removeLeftovers(name_);
            return output().find("Too many servers already active") != std::string::npos ? Launch::full
                                                                                         : Launch::failed;
        }
        if (answers(name_)) return Launch::ready;
        std::this_thread::sleep_for(20ms);
    }
    kill();
    return Launch::failed;
}

void JackServer::stop() { end(SIGTERM, 2s); }

void JackServer::kill() { end(SIGKILL, 0ms); }

void JackServer::end(int signal, std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = Clock::now() + grace;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    // Only a server that exited by itself unregistered its name.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) unclean_ = true;
    removeLeftovers(name_);
}

void JackServer::makeDefault() const { ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1); }

}  // namespace vell::test

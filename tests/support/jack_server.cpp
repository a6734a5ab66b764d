#include "support/jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace vell::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string uniqueName() {
    static std::atomic<int> counter{0};
    return "vell-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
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

}  // namespace

JackServer::JackServer() : JackServer(Options{}) {}

JackServer::JackServer(Options options) : options_(options), name_(uniqueName()) {}

JackServer::~JackServer() { stop(); }

bool JackServer::start(std::chrono::milliseconds timeout) {
    if (running()) return true;
    const std::vector<std::string> args{"jackd", "-n", name_, "-d", "dummy",
                                        "-r", std::to_string(options_.sampleRate),
                                        "-p", std::to_string(options_.periodFrames)};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    pid_ = pid;

    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            removeLeftovers(name_);
            return false;
        }
        if (answers(name_)) return true;
        std::this_thread::sleep_for(20ms);
    }
    kill();
    return false;
}

void JackServer::stop() { end(SIGTERM, 2s); }

void JackServer::kill() { end(SIGKILL, 0ms); }

void JackServer::end(int signal, std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, signal);
    const auto deadline = Clock::now() + grace;
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    pid_ = -1;
    removeLeftovers(name_);
}

void JackServer::makeDefault() const { ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1); }

}  // namespace vell::test

// The private JACK servers of the tests: what they inherit, and how they
// recover the user's server registry from servers that earlier runs left
// behind when they were killed.

#include "support/jack_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_environment.h"

namespace vell::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environmentOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\0', start);
        entries.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return entries;
}

bool shmFileExists(const std::string& file) { return std::filesystem::exists("/dev/shm/" + file); }

TEST(JackServer, StartsWithoutThePreloadsOfTheTestsEnvironment) {
    const ScopedEnvironment preload("LD_PRELOAD", "libm.so.6");
    const ScopedEnvironment marker("VELL_JACK_ENV_MARKER", "1");
    JackServer server;
    ASSERT_TRUE(server.start()) << server.output();
    const std::vector<std::string> environment = environmentOf(server.pid());
    // The rest of the environment is inherited.
    EXPECT_NE(std::find(environment.begin(), environment.end(), "VELL_JACK_ENV_MARKER=1"), environment.end());
    for (const std::string& entry : environment) EXPECT_FALSE(entry.starts_with("LD_PRELOAD=")) << entry;
}

// The process id of a process that has already ended.
pid_t endedProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Eight servers named as a killed test process names them, each killed
// without a chance to unregister: the user's registry is full of them. A new
// server must still start, and what the dead ones left in /dev/shm goes.
TEST(JackServer, ReclaimsTheRegistryFromServersOfKilledRuns) {
    const JackTestLock lock;
    {
        // Starting one of ours first frees what earlier runs left, so that
        // all eight slots are there for the servers below.
        JackServer first;
        ASSERT_TRUE(first.start()) << first.output();
    }
    const std::string deadRun = "vell-" + std::to_string(endedProcess()) + "-";
    const std::string semaphorePrefix = "jack_sem." + std::to_string(::getuid()) + "_";
    for (int i = 0; i < 8; ++i) {
        const std::string name = deadRun + std::to_string(i);
        ChildProcess::Options options;
        options.argv = {"jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"};
        ChildProcess jackd(options);
        ASSERT_TRUE(jackd.started());
        const auto deadline = Clock::now() + 5s;
        while (runProcess({"jack_lsp", "-s", name}, {}, 2s).exitStatus != 0) {
            ASSERT_LT(Clock::now(), deadline) << jackd.errText();
            std::this_thread::sleep_for(20ms);
        }
        ::kill(jackd.pid(), SIGKILL);
        EXPECT_EQ(jackd.wait(5s), -1);
        ASSERT_TRUE(shmFileExists(semaphorePrefix + name + "_system"));
    }

    JackServer server;
    const auto before = Clock::now();
    ASSERT_TRUE(server.start()) << server.output();
    // A full registry would keep it waiting for a turn for a minute.
    EXPECT_LT(Clock::now() - before, 10s);
    for (int i = 0; i < 8; ++i) {
        const std::string name = deadRun + std::to_string(i);
        EXPECT_FALSE(shmFileExists(semaphorePrefix + name + "_system")) << name;
        EXPECT_FALSE(shmFileExists("jack_" + name + "_0_0")) << name;
    }
}

}  // namespace
}  // namespace vell::test

#include "support/jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>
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

// Without LD_PRELOAD, as jackd itself: a sanitizer runtime preloaded for the
// programs under test would report jack_lsp's own leaks and fail its exit.
bool answers(const std::string& name) {
    return runProcess({"jack_lsp", "-s", name}, {}, 2s, {"LD_PRELOAD="}).exitStatus == 0;
}

bool processGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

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

// The test process a server name of ours ("vell-PID-N...") belongs to; 0 for
// any other name.
pid_t ownerOfName(std::string_view name) {
    if (!name.starts_with("vell-")) return 0;
    name.remove_prefix(5);
    pid_t pid = 0;
    std::size_t digits = 0;
    for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 9; ++digits) {
        pid = pid * 10 + (name[digits] - '0');
    }
    return digits > 0 && digits < name.size() && name[digits] == '-' ? pid : 0;
}

// libjack's registry of servers and shared segments, shared by all of this
// user's servers, in libjack's layout: a header (magic, protocol, type,
// size, header length, entry length) with eight server slots of a pid and a
// "jack-UID:NAME:" prefix, then the segment entries (index, allocating pid,
// size, segment name). A server that does not exit by itself keeps its slot
// until one of the same name starts, so killed servers of earlier runs,
// whose names never come again, would fill all eight.
constexpr char kRegistryPath[] = "/dev/shm/jack-shm-registry";
constexpr std::uint32_t kRegistryMagic = 0x4a41434b;
constexpr key_t kRegistryLockKey = 0x282929;  // libjack's System V semaphore for the registry
constexpr std::size_t kHeaderFields = 24;
constexpr std::size_t kServerSlots = 8;
constexpr std::size_t kSegmentNameOffset = 12;

template <typename T>
T readAt(const unsigned char* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Holds libjack's own registry lock; SEM_UNDO releases it if the test dies.
class RegistryLock {
public:
    RegistryLock() : semaphore_(::semget(kRegistryLockKey, 0, 0)) {
        if (semaphore_ < 0) return;
        sembuf take{0, -1, SEM_UNDO};
        const timespec patience{2, 0};
        held_ = ::semtimedop(semaphore_, &take, 1, &patience) == 0;
    }
    ~RegistryLock() {
        if (!held_) return;
        sembuf give{0, 1, SEM_UNDO};
        ::semop(semaphore_, &give, 1);
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    bool held() const { return held_; }

private:
    int semaphore_;
    bool held_ = false;
};

// Frees the registry slots of our servers whose process is gone, with the
// segments those processes allocated; adds their names to `stale`.
void reclaimRegistrySlots(std::set<std::string>& stale) {
    const int file = ::open(kRegistryPath, O_RDWR | O_CLOEXEC);
    if (file < 0) return;
    struct stat info {};
    void* mapped = MAP_FAILED;
    std::size_t size = 0;
    if (::fstat(file, &info) == 0 && info.st_size >= static_cast<off_t>(kHeaderFields)) {
        size = static_cast<std::size_t>(info.st_size);
        mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    }
    ::close(file);
    if (mapped == MAP_FAILED) return;
    const RegistryLock lock;
    auto* bytes = static_cast<unsigned char*>(mapped);
    const auto headerSize = static_cast<std::size_t>(readAt<std::int32_t>(bytes, 16));
    const auto entrySize = static_cast<std::size_t>(readAt<std::int32_t>(bytes, 20));
    const std::size_t slotSize = (headerSize - kHeaderFields) / kServerSlots;
    const bool valid = lock.held() && readAt<std::uint32_t>(bytes, 0) == kRegistryMagic &&
                       headerSize > kHeaderFields && headerSize <= size && slotSize > sizeof(pid_t) &&
                       entrySize > kSegmentNameOffset;
    const std::string prefix = "jack-" + std::to_string(::getuid()) + ":";
    std::set<pid_t> gone;
    for (std::size_t slot = 0; valid && slot < kServerSlots; ++slot) {
        unsigned char* server = bytes + kHeaderFields + slot * slotSize;
        const auto pid = readAt<pid_t>(server, 0);
        const char* text = reinterpret_cast<const char*>(server + sizeof(pid_t));
        std::string_view name(text, ::strnlen(text, slotSize - sizeof(pid_t)));
        if (!name.starts_with(prefix) || !name.ends_with(":")) continue;
        name = name.substr(prefix.size(), name.size() - prefix.size() - 1);
        if (ownerOfName(name) == 0 || !processGone(pid)) continue;
        stale.emplace(name);
        std::memset(server, 0, slotSize);
        gone.insert(pid);
    }
    for (std::size_t offset = headerSize; valid && offset + entrySize <= size; offset += entrySize) {
        unsigned char* segment = bytes + offset;
        if (gone.count(readAt<pid_t>(segment, 4)) == 0) continue;
        const char* text = reinterpret_cast<const char*>(segment + kSegmentNameOffset);
        const std::string segmentName(text, ::strnlen(text, entrySize - kSegmentNameOffset));
        if (!segmentName.empty()) ::shm_unlink(segmentName.c_str());
        // The index stays: it is the entry's own position.
        std::memset(segment + sizeof(std::int16_t), 0, entrySize - sizeof(std::int16_t));
    }
    ::munmap(mapped, size);
}

// Frees what our servers whose process is gone left behind: their registry
// slots and segments, and the sockets and semaphores of those and of every
// server whose test process died with it. Every server of ours runs under
// JackTestLock, which the caller holds, so none of them is starting now.
void reclaimStaleServers() {
    std::set<std::string> stale;
    reclaimRegistrySlots(stale);
    const std::string semaphorePrefix = "jack_sem." + std::to_string(::getuid()) + "_";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string fileName = entry.path().filename().string();
        std::string_view rest = fileName;
        if (rest.starts_with(semaphorePrefix)) {
            rest.remove_prefix(semaphorePrefix.size());
        } else if (rest.starts_with("jack_")) {
            rest.remove_prefix(5);
        } else {
            continue;
        }
        const std::string_view name = rest.substr(0, rest.find('_'));
        if (processGone(ownerOfName(name))) stale.emplace(name);
    }
    for (const std::string& name : stale) removeLeftovers(name);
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
    // Our environment without LD_PRELOAD: the sanitizer builds preload their
    // runtime for the programs under test, and jackd is not one of them.
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).starts_with("LD_PRELOAD=")) continue;
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    reclaimStaleServers();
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
        ::execve(program.c_str(), argv.data(), envp.data());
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
    removeLeftovers(name_);
    // Only a server that exited by itself unregistered its name.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) reclaimStaleServers();
}

void JackServer::makeDefault() const { ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1); }

}  // namespace vell::test

#include "protocol/protocol_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vell {
namespace {

// Written once by takeStandardOutput before other threads exist (release);
// read by every writer (acquire).
std::atomic<std::FILE*> gProtocolStream{nullptr};

constexpr int kFirstPrivateDescriptor = 10;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

// Opening /dev/null takes the lowest free number, so holding 0, 1 and 2 in
// order fills exactly the ones that are closed.
bool reserveStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (isOpen(fd)) continue;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) return false;
        if (null != fd) {
            const bool moved = ::dup2(null, fd) == fd;
            ::close(null);
            if (!moved) return false;
        }
    }
    return true;
}

}  // namespace

bool takeStandardOutput() {
    if (!reserveStandardDescriptors()) return false;
    std::fflush(stdout);
    // Clear of the low numbers a parent passes on by convention (the PCM
    // pipe on 3), which a mode may still look at after this.
    const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, kFirstPrivateDescriptor);
    if (protocol < 0) return false;
    std::FILE* stream = ::fdopen(protocol, "w");
    if (stream == nullptr) {
        ::close(protocol);
        return false;
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) != STDOUT_FILENO) {
        std::fclose(stream);
        return false;
    }
    gProtocolStream.store(stream, std::memory_order_release);
    return true;
}

std::FILE* protocolStream() {
    std::FILE* stream = gProtocolStream.load(std::memory_order_acquire);
    return stream != nullptr ? stream : stdout;
}

}  // namespace vell

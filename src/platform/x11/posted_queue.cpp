#include "platform/x11/posted_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "core/log_line.h"

namespace vell::x11 {

PostedQueue::PostedQueue() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) logLine(LogLevel::warn, "main loop: no wake-up descriptor; posted work may wait up to 50 ms");
}

PostedQueue::~PostedQueue() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PostedQueue::post(Work work) {
    if (!work) return;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(work));
        }
    }
    // A refused `work` is destroyed here, outside the lock.
    wake();
}

void PostedQueue::wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    // Only fails when the counter is saturated, which still leaves it readable.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void PostedQueue::clearWake() {
    if (wakeFd_ < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
}

std::deque<PostedQueue::Work> PostedQueue::takeAll() {
    // Cleared before taking, so a post racing with this call leaves a wake-up.
    clearWake();
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

std::deque<PostedQueue::Work> PostedQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(queue_, {});
}

}  // namespace vell::x11

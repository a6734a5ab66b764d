#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace vell::x11 {

// Functions posted to the main loop, first in, first out, and the descriptor
// that wakes the loop when one arrives. Producers: any thread (post, wake);
// consumer: the loop thread (takeAll, close).
class PostedQueue {
public:
    using Work = std::function<void()>;

    PostedQueue();
    ~PostedQueue();
    PostedQueue(const PostedQueue&) = delete;
    PostedQueue& operator=(const PostedQueue&) = delete;

    // Any thread; holds the lock only to append. Once closed, `work` is
    // dropped here instead.
    void post(Work work);
    // Makes wakeFd readable. Any thread; async-signal-safe.
    void wake();

    // Readable while something was posted or a wake-up is pending; -1 when the
    // system gave no descriptor, and the loop then relies on its wait limit.
    int wakeFd() const { return wakeFd_; }
    // Everything posted so far, in order; clears the pending wake-up. Loop thread.
    std::deque<Work> takeAll();
    // Refuses further work and hands back what was still queued. Loop thread.
    std::deque<Work> close();

private:
    void clearWake();

    int wakeFd_ = -1;
    std::mutex mutex_;
    std::deque<Work> queue_;  // guarded by mutex_
    bool closed_ = false;     // guarded by mutex_
};

}  // namespace vell::x11

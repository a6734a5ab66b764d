#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vell {

// A fixed-capacity queue from one producer thread to one consumer thread,
// without locks: the producer writes an item and publishes the write count
// (release); the consumer reads both counts (acquire), copies the items and
// publishes the read count (release). All storage is reserved at
// construction; neither side allocates afterwards.
template <typename T>
class SpscRing {
public:
    // `capacity` must be a power of two.
    explicit SpscRing(std::size_t capacity) : items_(capacity), mask_(capacity - 1) {}

    // Producer thread. False, with nothing queued, when the ring is full.
    bool push(const T& item) {
        const std::uint64_t write = write_.load(std::memory_order_relaxed);
        if (write - read_.load(std::memory_order_acquire) == items_.size()) return false;
        items_[write & mask_] = item;
        write_.store(write + 1, std::memory_order_release);
        return true;
    }

    // Consumer thread: hands every queued item to `sink`, oldest first. An
    // empty ring is only read, so that polling it every block leaves the
    // line the producer shares clean.
    template <typename Sink>
    void drain(Sink&& sink) {
        std::uint64_t read = read_.load(std::memory_order_relaxed);
        const std::uint64_t write = write_.load(std::memory_order_acquire);
        if (read == write) return;
        for (; read != write; ++read) sink(items_[read & mask_]);
        read_.store(read, std::memory_order_release);
    }

    // Any thread: whether nothing is queued (at the moment of the loads).
    bool empty() const {
        return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
    }

private:
    std::vector<T> items_;
    std::uint64_t mask_;
    std::atomic<std::uint64_t> write_{0};
    std::atomic<std::uint64_t> read_{0};
};

}  // namespace vell

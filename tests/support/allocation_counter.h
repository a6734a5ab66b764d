#pragma once

#include <cstddef>

namespace vell::test {

// Counts the global operator new calls the current thread makes while an
// instance is alive, so a test can assert that a real-time path allocates
// nothing. Linking this library replaces the global operator new and delete
// with versions over malloc and free that sanitizer runtimes still track.
// Instances nest; other threads are never counted.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations on this thread since this instance was created.
    std::size_t count() const;

private:
    std::size_t start_;
};

}  // namespace vell::test

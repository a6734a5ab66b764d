/*
 * Replaces the global allocation operators so that tests can count heap requests per thread. Every
 * form of new goes through one of two helpers, which add one to a thread-local total while a
 * counter is alive on that thread and then call the C allocator. A counter remembers the total at
 * its construction and reports the difference, so nested counters share one total.
 */
#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

// Plain thread-local integers: reading them never allocates.
thread_local int activeCounters = 0;
// Not reset between counters. If an outer counter starts at 5 and an inner one at 7, a total of 8
// reads as 3 and 1.
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
    if (activeCounters > 0) ++allocations;
    // malloc(0) may return null, which orThrow would take for exhaustion.
    return std::malloc(size == 0 ? 1 : size);
}

// A size of 20 with alignment 16 becomes (20 + 15) / 16 * 16 = 32; a size of 0 rounds to 0 and
// then takes one whole alignment unit.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (activeCounters > 0) ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

void* orThrow(void* memory) {
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

namespace vell::test {

AllocationCounter::AllocationCounter() : start_(allocations) { ++activeCounters; }

// Must run on the thread that constructed the counter, because activeCounters is thread-local.
AllocationCounter::~AllocationCounter() { --activeCounters; }

std::size_t AllocationCounter::count() const { return allocations - start_; }

}  // namespace vell::test

void* operator new(std::size_t size) { return orThrow(allocate(size)); }
void* operator new[](std::size_t size) { return orThrow(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return orThrow(allocateAligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return orThrow(allocateAligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}

// free takes memory from both malloc and aligned_alloc, so the forms below can ignore size and
// alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}

#pragma once

#include <cstdint>

namespace vell {

// Makes the calling thread flush denormal results to zero and treat
// denormal operands as zero for as long as the object lives, then restores
// the thread's previous floating-point mode. Filters and reverbs decaying
// towards silence produce denormals, which cost some CPUs a hundred times
// the work of a normal operation; the render loop and the audio callback
// hold one of these around their processing.
//
// The mode belongs to the thread: construct and destroy on the same thread.
// Two control-register accesses; cheap enough for every audio callback.
// Does nothing on architectures without such a mode.
class ScopedDenormalsOff {
public:
    ScopedDenormalsOff();
    ~ScopedDenormalsOff();
    ScopedDenormalsOff(const ScopedDenormalsOff&) = delete;
    ScopedDenormalsOff& operator=(const ScopedDenormalsOff&) = delete;

private:
    std::uint64_t saved_ = 0;  // the control register as it was
};

}  // namespace vell

// Request lines handled by an in-process session without plug-ins or an
// audio device: the dispatch, the engine actions, graphs, the clock, the
// transport and the MIDI requests, with the render callback running between
// them. Every request gets its one well-formed answer.
#include "fuzz_support.h"
#include "session_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vell::fuzz::driveSession(data, size, {}, "");
    return 0;
}

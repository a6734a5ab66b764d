#pragma once

#include <cstdio>

namespace vell {

// Makes standard output the protocol's alone. Descriptors 0, 1 and 2 that
// the parent left closed are held by /dev/null first, so no file the process
// opens later takes their numbers. Then the protocol moves to a private
// duplicate of descriptor 1, and descriptor 1 is pointed at standard error:
// whatever a plug-in prints lands in the log instead of the stream the
// application parses. Main thread, once, before any other thread starts.
// False (with the protocol left on standard output) when the system refuses
// a descriptor.
bool takeStandardOutput();

// The stream protocol lines go to: standard output until takeStandardOutput
// has moved them. Any thread; the stream is never closed.
std::FILE* protocolStream();

}  // namespace vell

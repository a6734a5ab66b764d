#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vell {

// The most threads a render may be asked for.
inline constexpr std::size_t kMaxRenderJobs = 256;

// The cores the calling process may run on (its affinity mask), at least 1
// and at most kMaxRenderJobs.
std::size_t availableCores();

// The threads a render runs on: the value of "--jobs", a whole number from 1
// to kMaxRenderJobs written in decimal digits alone, or availableCores()
// when the flag is absent. False when the flag has no value or another one.
bool readRenderJobs(const std::vector<std::string>& args, std::size_t& jobs);

}  // namespace vell

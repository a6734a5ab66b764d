#pragma once

#include <cstdint>

namespace vell {

// One automation value for a plug-in parameter, timed within a block.
struct ParameterPoint {
    std::uint32_t id = 0;      // the plug-in's parameter id
    double value = 0.0;        // normalised, 0 to 1
    std::int32_t sampleOffset = 0;
};

}  // namespace vell

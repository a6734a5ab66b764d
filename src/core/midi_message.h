#pragma once

#include <array>
#include <cstdint>

namespace vell {

// One channel voice message timed within a block. Bytes past `size` are 0.
struct MidiMessage {
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t size = 0;
    std::int32_t sampleOffset = 0;  // frame within the block, 0 = first frame
};

}  // namespace vell

#pragma once

#include <cstdint>

namespace vell {

// Triangular dither for integer output: the sum of two independent uniform
// values of one step each, so the error of the rounding that follows is
// independent of the signal. The generator is seeded, so the same render
// writes the same bytes every time.
class TpdfDither {
public:
    // In steps of the output's last bit, in [-1, 1): the two uniform values
    // are the two halves of one 64-bit draw.
    double next() {
        const std::uint64_t bits = draw();
        const auto sum = static_cast<double>((bits & 0xFFFFFFFFu) + (bits >> 32));
        return sum * 0x1.0p-32 - 1.0;
    }

private:
    // xorshift64*: fast, small state, and good enough for noise.
    std::uint64_t draw() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }

    std::uint64_t state = 0x9E3779B97F4A7C15ull;
};

}  // namespace vell

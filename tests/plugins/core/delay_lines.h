// One delay line per channel, all advancing together, of fixed capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vell::testplugins {

class DelayLines {
public:
    // Control thread: allocates `channels` lines of `capacity` samples, silent.
    void prepare(std::size_t channels, std::size_t capacity) {
        lineCount = channels;
        lineLength = capacity;
        samples.assign(channels * capacity, 0.0);
        writePos = 0;
    }

    std::size_t channels() const { return lineCount; }

    // audio thread: stores `input` on `channel` and returns the sample
    // written `delay` frames earlier (delay < capacity).
    double process(std::size_t channel, double input, std::size_t delay) {
        double* line = samples.data() + channel * lineLength;
        line[writePos] = input;
        return line[(writePos + lineLength - delay) % lineLength];
    }

    // audio thread: moves every line on by one frame.
    void advance() { writePos = (writePos + 1) % lineLength; }

private:
    std::vector<double> samples;
    std::size_t lineCount = 0;
    std::size_t lineLength = 1;
    std::size_t writePos = 0;
};

}  // namespace vell::testplugins

/*
 * Owns the sample memory for the ports of one direction and keeps a matching list of raw channel
 * pointers for the audio call. The constructor settles all sizes; fillNoise and fill only
 * overwrite samples in place, so the pointers stay valid.
 */
#include "port_buffers.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vell::test {

PortBuffers::PortBuffers(const nlohmann::json& description, const char* direction, int frames) {
    for (const auto& port : description.at("ports")) {
        if (port.at("direction").get<std::string>() != direction) continue;
        const auto index = port.at("index").get<std::size_t>();
        // Ports go to their own index in whatever order they are listed; an index that is skipped
        // leaves a port without channels.
        if (samples_.size() <= index) samples_.resize(index + 1);
        samples_[index].assign(port.at("channels").get<std::size_t>(),
                               std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    }
    // Pointers are taken only now because the resizing and assigning above could still move the
    // samples.
    for (auto& port : samples_) {
        std::vector<float*> channels;
        for (auto& samples : port) channels.push_back(samples.data());
        list_.push_back(std::move(channels));
    }
}

void PortBuffers::fillNoise(float amplitude, unsigned seed) {
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& port : samples_) {
        for (auto& samples : port) {
            for (float& sample : samples) {
                state = state * 1664525u + 1013904223u;
                // The top 24 bits, 0 to 16777215, fit a float exactly; dividing gives 0 to just
                // under 2, and subtracting 1 centres that on zero.
                sample = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
            }
        }
    }
}

void PortBuffers::fill(float value) {
    for (auto& port : samples_) {
        for (auto& samples : port) std::fill(samples.begin(), samples.end(), value);
    }
}

}  // namespace vell::test

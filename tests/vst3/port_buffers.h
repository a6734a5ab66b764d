#pragma once

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/plugin_instance.h"

namespace vell::test {

// Caller-side sample memory for one direction of a plug-in's ports, shaped
// as its description lists them ("ports" of describe()), with the port list
// processAudio takes pointing into it.
class PortBuffers {
public:
    PortBuffers(const nlohmann::json& description, const char* direction, int frames);

    const PortList& list() const { return list_; }
    std::size_t portCount() const { return samples_.size(); }
    std::size_t channelCount(std::size_t port) const { return samples_[port].size(); }
    std::vector<float>& channel(std::size_t port, std::size_t channel) {
        return samples_[port][channel];
    }
    // Fills every channel with deterministic noise in -amplitude to amplitude.
    void fillNoise(float amplitude, unsigned seed);
    // Fills every channel with `value`.
    void fill(float value);

private:
    std::vector<std::vector<std::vector<float>>> samples_;
    PortList list_;
};

}  // namespace vell::test

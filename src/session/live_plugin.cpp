#include "session/live_plugin.h"

#include <algorithm>

#include "session/brief_wait.h"

namespace vell {

namespace {

void silence(const PortList& outputs, int frames) {
    for (const auto& port : outputs) {
        for (float* channel : port) {
            if (channel != nullptr) std::fill(channel, channel + frames, 0.0f);
        }
    }
}

// A linear ramp over the block: down to silence, or up from it.
void ramp(const PortList& outputs, int frames, bool down) {
    const float step = 1.0f / static_cast<float>(frames);
    for (const auto& port : outputs) {
        for (float* channel : port) {
            if (channel == nullptr) continue;
            for (int i = 0; i < frames; ++i) {
                const float up = static_cast<float>(i + 1) * step;
                channel[i] *= down ? 1.0f - up : up;
            }
        }
    }
}

}  // namespace

bool LivePlugin::stop(std::int64_t timeoutMs) {
    stopped_.store(true, std::memory_order_seq_cst);
    return waitForCallInFlight(timeoutMs);
}

bool LivePlugin::waitForCallInFlight(std::int64_t timeoutMs) const {
    const std::uint64_t seen = calls_.load(std::memory_order_seq_cst);
    if ((seen & 1u) == 0) return true;
    return waitBriefly(timeoutMs, [&] { return calls_.load(std::memory_order_acquire) != seen; });
}

void LivePlugin::resume() {
    fadeWanted_.store(false, std::memory_order_release);
    fadedOut_.store(false, std::memory_order_release);
    stopped_.store(false, std::memory_order_seq_cst);
}

bool LivePlugin::processAudio(const std::vector<MidiMessage>& midi, std::span<const ParameterPoint> parameters,
                              const TransportState& transport, const PortList& inputs, const PortList& outputs,
                              int frames) {
    calls_.fetch_add(1, std::memory_order_seq_cst);
    bool ok = true;
    const bool fadeWanted = fadeWanted_.load(std::memory_order_acquire);
    if (stopped_.load(std::memory_order_seq_cst) || (silent_ && fadeWanted)) {
        // Whatever the instance went through meanwhile, it comes back faded in.
        silent_ = true;
        if (frames > 0) silence(outputs, frames);
    } else {
        ok = plugin_->processAudio(midi, parameters, transport, inputs, outputs, frames);
        if (frames > 0 && (fadeWanted || silent_)) ramp(outputs, frames, fadeWanted);
        silent_ = fadeWanted;
        if (fadeWanted) fadedOut_.store(true, std::memory_order_release);
    }
    leaveCall();
    return ok;
}

bool LivePlugin::processBlock(const std::vector<MidiMessage>& midi, float* left, float* right, int frames) {
    // Not played by a graph; kept for the interface's sake and held to the
    // same handshake.
    calls_.fetch_add(1, std::memory_order_seq_cst);
    bool ok = true;
    if (stopped_.load(std::memory_order_seq_cst)) {
        if (frames > 0) {
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
        }
    } else {
        ok = plugin_->processBlock(midi, left, right, frames);
    }
    leaveCall();
    return ok;
}

}  // namespace vell

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "audio/scoped_denormals_off.h"
#include "protocol/json_fields.h"
#include "core/log_line.h"
#include "session/session.h"

namespace vell {

using nlohmann::json;

namespace {

// Below this a block counts as silent.
constexpr double kSilencePeak = 1e-7;
// Silence the engine plays before it falls asleep.
constexpr double kSleepAfterSeconds = 0.5;

// The channel count of a plug-in's main output bus (output port 0); 0 when
// it has none.
std::int64_t mainOutputChannels(const PluginInstance& plugin) {
    const json description = plugin.describe();
    const json* ports = findMember(description, "ports");
    if (ports == nullptr || !ports->is_array()) return 0;
    std::int64_t channels = 0;
    for (const json& port : *ports) {
        const json* direction = findMember(port, "direction");
        const json* index = findMember(port, "index");
        const json* count = findMember(port, "channels");
        if (direction != nullptr && *direction == "output" && index != nullptr &&
            index->is_number_integer() && saturatedInteger(*index) == 0 && count != nullptr &&
            count->is_number_integer()) {
            channels = saturatedInteger(*count);
        }
    }
    return channels;
}

// Used until the application sends a graph: every plug-in's main output
// feeds the stereo master bus channel for channel.
json defaultGraph(const std::map<std::string, PluginInstance*>& plugins) {
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    for (const auto& [name, plugin] : plugins) {
        nodes.push_back({{"id", name}, {"kind", "plugin"}, {"slot", name}});
        const std::int64_t channels = mainOutputChannels(*plugin);
        for (int channel = 0; channel < 2 && channel < channels; ++channel) {
            connections.push_back(
                {{"from", name}, {"fromChannel", channel}, {"to", "master"}, {"toChannel", channel}});
        }
    }
    return {{"connections", std::move(connections)}, {"nodes", std::move(nodes)}, {"output", "master"}};
}

}  // namespace

bool Session::startAudio(std::string* error) {
    std::string failure;
    const bool started = output.start(
        kDefaultRate, kDeviceBufferFrames, [this](float* out, int frames) { render(out, frames); },
        failure);
    if (!started) {
        logLine(LogLevel::error, "audio output unavailable: " + failure);
        if (error != nullptr) *error = failure;
        return false;
    }
    writer->event("audio", {{"bufferSize", output.periodFrames},
                            {"device", output.deviceName},
                            {"latencyMs", output.bufferLatencyMs},
                            {"sampleRate", output.sampleRate}});
    return true;
}

std::unique_ptr<AudioGraph> Session::prepareGraph(json description, std::string& error,
                                                  const std::map<std::string, PluginInstance*>* plugins) {
    std::map<std::string, PluginInstance*> instances;
    if (plugins != nullptr) {
        instances = *plugins;
    } else {
        for (const auto& [name, slot] : slots) instances[name] = slot.instance.get();
    }
    if (description.is_null()) description = defaultGraph(instances);
    // WAV clips are decoded into memory: the audio thread never reads the disk.
    auto compiled = std::make_unique<AudioGraph>();
    if (!compiled->compile(description, instances, kMaxBlock, activationRate(), error, false)) {
        logLine(LogLevel::warn, "graph rejected: " + compiled->describeFailure(error));
        return nullptr;
    }
    return compiled;
}

bool Session::rebuildGraph(std::string& error) {
    std::unique_ptr<AudioGraph> rebuilt = prepareGraph(graphJson, error, nullptr);
    if (!rebuilt) return false;
    graph = std::move(rebuilt);
    resetSleepAccounting();
    return true;
}

void Session::render(float* out, int frames) {
    // The steady clock is read through the vDSO here: no system call.
    const auto started = std::chrono::steady_clock::now();
    const bool rendered = renderBlocks(out, frames);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    meter.record(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), frames,
                 output.sampleRate, !rendered);
}

bool Session::renderBlocks(float* out, int frames) {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock() || !graph) {
        renderedFrames.fetch_add(frames, std::memory_order_release);
        return lock.owns_lock();  // without a graph nothing was lost
    }

    bool active = transportPlaying.load(std::memory_order_acquire) ||
                  editorsOpen.load(std::memory_order_acquire) ||
                  (graph->usesPcmPipe && pcm.bufferedFrames() != 0);
    for (const auto& [name, slot] : slots) {
        if (slot.busy()) active = true;
    }
    if (active) {
        resetSleepAccounting();
        sleeping.store(false, std::memory_order_release);
    } else {
        sleeping.store(asleep, std::memory_order_release);
        if (asleep) {
            renderedFrames.fetch_add(frames, std::memory_order_release);
            return true;
        }
    }
    if (frames < 1) return true;

    // Decaying tails must not fall into slow denormal arithmetic.
    const ScopedDenormalsOff denormalsOff;
    const double rate = output.sampleRate;
    const int channels = output.channels;
    // The host time at which this buffer starts to play.
    const double base = hostClockMs() + output.bufferLatencyMs;
    for (int h = 0; h < frames;) {
        // The transport's clock follows the device's samples from the last
        // transport request on, not the steady clock.
        const std::int64_t sampleTime = renderedFrames.load(std::memory_order_relaxed);
        const double hostNow = syncHostMs + static_cast<double>(sampleTime - syncFrames) * 1000.0 / rate;
        const int n = graph->blockFrames(timeline, hostNow, std::min(frames - h, kMaxBlock));
        const double start = base + static_cast<double>(h) * 1000.0 / rate;
        handOffMidi(start, start + static_cast<double>(n) * 1000.0 / rate, n);

        const TransportState state = timeline.at(hostNow, sampleTime);
        const double audible = graph->audibleSeconds(state, -std::numeric_limits<double>::infinity());
        positionSeconds = std::max(audible, std::min(timeline.anchorSeconds, 0.0));
        audibleSeconds = audible;
        audibleHostMs = start + output.deviceLatencyMs;

        // The pipe is stamped on the application's clock.
        const double pageMs = start - clockOffsetMs.load(std::memory_order_acquire);
        if (!graph->process(state, n, out + static_cast<std::ptrdiff_t>(h) * channels, &pcm, pageMs,
                            channels, &timeline)) {
            processFailed.store(true, std::memory_order_release);
        }
        processedBlocks.fetch_add(1, std::memory_order_relaxed);

        if (!active) {
            const double peak = graph->blockPeak;
            silentFrames = (peak > kSilencePeak || !std::isfinite(peak)) ? 0 : silentFrames + n;
            framesSinceReset += n;
            // Not before the graph's latency and tail have played out.
            asleep = static_cast<double>(silentFrames) >= rate * kSleepAfterSeconds &&
                     framesSinceReset >= graph->outputLatency + graph->outputTail;
        }
        sleeping.store(asleep, std::memory_order_release);
        renderedFrames.fetch_add(n, std::memory_order_release);
        h += n;
    }
    return true;
}

void Session::handOffMidi(double blockStartMs, double blockEndMs, int frames) {
    const double rate = output.sampleRate;
    for (auto& named : slots) {
        Slot& slot = named.second;  // not a structured binding: the lambda below captures it
        GraphNode* node = graph->slot(named.first);
        if (node == nullptr) continue;  // its queues wait for a graph that plays it
        // Within the capacity compile reserved; what does not fit is dropped.
        const auto deliver = [&](const MidiMessage& message) {
            if (node->midi.size() >= node->midi.capacity()) return;
            slot.applyToNoteTable(message);
            node->midi.push_back(message);
        };
        for (const MidiMessage& message : slot.immediate) deliver(message);
        slot.immediate.clear();
        while (slot.scheduledCount > 0) {
            const Slot::ScheduledMidi& entry = slot.scheduled[slot.ringIndex(0)];
            if (!(entry.dueMs < blockEndMs)) break;
            MidiMessage message = entry.message;
            const double offset = std::round(rate * (entry.dueMs - blockStartMs) / 1000.0);
            message.sampleOffset =
                static_cast<std::int32_t>(std::clamp(offset, 0.0, static_cast<double>(frames - 1)));
            slot.scheduledHead = (slot.scheduledHead + 1) & (Slot::kQueueCapacity - 1);
            --slot.scheduledCount;
            deliver(message);
        }
    }
}

}  // namespace vell

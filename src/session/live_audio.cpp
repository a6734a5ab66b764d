#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "audio/scoped_denormals_off.h"
#include "core/log_line.h"
#include "protocol/graph_description_json.h"
#include "session/brief_wait.h"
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
    std::int64_t channels = 0;
    for (const PortDescription& port : plugin.describe().ports) {
        if (port.direction == PortDescription::Direction::output && port.index == 0) channels = port.channels;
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
        for (auto& [name, slot] : slots) instances[name] = &slot.live->plugin;
    }
    if (description.is_null()) description = defaultGraph(instances);
    // WAV clips are decoded into memory: the audio thread never reads the disk.
    auto compiled = std::make_unique<AudioGraph>();
    if (!compiled->compile(readGraphDescription(description), instances, kMaxBlock, activationRate(), error,
                           false)) {
        logLine(LogLevel::warn, "graph rejected: " + compiled->describeFailure(error));
        return nullptr;
    }
    return compiled;
}

bool Session::rebuildGraph(std::string& error) {
    std::unique_ptr<AudioGraph> rebuilt = prepareGraph(graphJson, error, nullptr);
    const bool compiled = rebuilt != nullptr;
    publishRig(std::move(rebuilt));
    return compiled;
}

bool Session::publishRig(std::unique_ptr<AudioGraph> graph) {
    auto next = std::make_unique<LiveRig>();
    next->graph = std::move(graph);
    next->serial = ++rigsPublished;
    next->slots.reserve(slots.size());
    for (auto& [name, slot] : slots) {
        next->slots.push_back({slot.live.get(), next->graph ? next->graph->midiFor(name) : nullptr});
    }
    liveRig.store(next.get(), std::memory_order_seq_cst);
    std::swap(rig, next);
    resetSleepAccounting();
    return retire(std::move(next));
}

void Session::publishTransport(std::unique_ptr<LiveTransport> next) {
    liveTransport.store(next.get(), std::memory_order_seq_cst);
    std::swap(transportNow, next);
    retire(std::move(next));
}

template <typename T>
bool Session::retire(std::unique_ptr<T> retired) {
    if (waitForAudioToLeave()) return true;
    // A callback stuck in a plug-in may still read it: it stays for good.
    [[maybe_unused]] T* leaked = retired.release();
    return false;
}

bool Session::waitForAudioToLeave() {
    const std::uint64_t seen = callbacks.load(std::memory_order_seq_cst);
    if ((seen & 1u) == 0) return true;
    if (audioHung && seen == hungCallback) return false;
    if (waitBriefly(calls.timeout().count(),
                    [&] { return callbacks.load(std::memory_order_acquire) != seen; })) {
        return true;
    }
    reportStuckCallback();
    return false;
}

void Session::noticeHungCallback() {
    const std::uint64_t seen = callbacks.load(std::memory_order_acquire);
    if ((seen & 1u) == 0 || audioStuck()) return;
    const std::int64_t startedNs = callbackStartNs.load(std::memory_order_relaxed);
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
    if (nowNs - startedNs < std::chrono::duration_cast<std::chrono::nanoseconds>(calls.timeout()).count()) return;
    // The callback seen started before the clock was read: a newer one has
    // its own time and goes on to the next poll.
    if (callbacks.load(std::memory_order_acquire) == seen) reportStuckCallback();
}

void Session::reportStuckCallback() {
    for (const auto& [name, slot] : slots) {
        if (slot.live->plugin.inProcess()) {
            const std::string hung = name;  // the entry goes with the slot
            markAudioHung(hung);
            abandonSlot(hung);
            publishEditorActivity();
            return;
        }
    }
    audioHung = true;
    hungCallback = callbacks.load(std::memory_order_acquire);
    logLine("the audio callback did not return within " + std::to_string(calls.timeout().count()) + " ms");
}

std::string Session::markAudioHung(const std::string& name) {
    audioHung = true;
    hungCallback = callbacks.load(std::memory_order_acquire);
    return reportHung(name, "process");
}

void Session::resetSilence() {
    asleep = false;
    framesSinceReset = 0;
    silentFrames = 0;
}

void Session::render(float* out, int frames) {
    // The steady clock is read through the vDSO here: no system call.
    const auto started = std::chrono::steady_clock::now();
    // Before the count, which publishes it: a watchdog that sees this
    // callback running sees its start or a later one.
    callbackStartNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count(),
                          std::memory_order_relaxed);
    callbacks.fetch_add(1, std::memory_order_seq_cst);
    LiveRig* live = liveRig.load(std::memory_order_seq_cst);
    const LiveTransport* transport = liveTransport.load(std::memory_order_seq_cst);
    if (live != nullptr && live->graph && transport != nullptr) {
        renderBlocks(*live, *transport, out, frames);
        if (midiClaimedByAudio) midiClaim.store(false, std::memory_order_release);
    } else {
        renderedFrames.fetch_add(frames, std::memory_order_release);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    meter.record(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), frames,
                 output.sampleRate, false);
    callbacks.fetch_add(1, std::memory_order_release);
}

void Session::renderBlocks(LiveRig& live, const LiveTransport& transport, float* out, int frames) {
    AudioGraph& graph = *live.graph;
    if (wakeWanted.exchange(false, std::memory_order_acq_rel)) resetSilence();
    bool active = transportPlaying.load(std::memory_order_acquire) ||
                  editorsOpen.load(std::memory_order_acquire) ||
                  (graph.usesPcmPipe() && pcm.bufferedFrames() != 0);
    midiClaimedByAudio = !midiClaim.exchange(true, std::memory_order_acquire);
    if (!midiClaimedByAudio) active = true;
    // Once the engine is known to be awake, what keeps a slot busy no longer
    // matters, and the blocks' MIDI hand-off takes what the queues hold.
    if (!active) {
        for (const LiveRig::Played& played : live.slots) {
            LiveSlot& slot = *played.slot;
            slot.takeScheduled();
            if (slot.busy()) active = true;
        }
    }
    if (active) {
        resetSilence();
        sleeping.store(false, std::memory_order_release);
    } else {
        sleeping.store(asleep, std::memory_order_release);
        if (asleep) {
            renderedFrames.fetch_add(frames, std::memory_order_release);
            return;
        }
    }
    if (frames < 1) return;

    // Decaying tails must not fall into slow denormal arithmetic.
    const ScopedDenormalsOff denormalsOff;
    const double rate = output.sampleRate;
    const int channels = output.channels;
    const TransportTimeline& timeline = transport.timeline;
    // The host time at which this buffer starts to play.
    const double base = hostClockMs() + output.bufferLatencyMs;
    for (int h = 0; h < frames;) {
        // The transport's clock follows the device's samples from the last
        // transport request on, not the steady clock.
        const std::int64_t sampleTime = renderedFrames.load(std::memory_order_relaxed);
        const double hostNow =
            transport.syncHostMs + static_cast<double>(sampleTime - transport.syncFrames) * 1000.0 / rate;
        const int n = graph.blockFrames(timeline, hostNow, std::min(frames - h, kMaxBlock));
        const double start = base + static_cast<double>(h) * 1000.0 / rate;
        handOffMidi(live, start, start + static_cast<double>(n) * 1000.0 / rate, n);

        const TransportState state = timeline.at(hostNow, sampleTime);
        const double audible = graph.audibleSeconds(state, -std::numeric_limits<double>::infinity());
        position.write({transport.serial, std::max(audible, std::min(timeline.anchorSeconds, 0.0)), audible,
                        start + output.deviceLatencyMs});

        // The pipe is stamped on the application's clock.
        const double pageMs = start - clockOffsetMs.load(std::memory_order_acquire);
        if (!graph.process(state, n, out + static_cast<std::ptrdiff_t>(h) * channels, &pcm, pageMs, channels,
                           &timeline)) {
            processFailed.store(true, std::memory_order_release);
        }
        processedBlocks.fetch_add(1, std::memory_order_relaxed);

        if (!active) {
            const double peak = graph.blockPeak();
            silentFrames = (peak > kSilencePeak || !std::isfinite(peak)) ? 0 : silentFrames + n;
            framesSinceReset += n;
            // Not before the graph's latency and tail have played out.
            asleep = static_cast<double>(silentFrames) >= rate * kSleepAfterSeconds &&
                     framesSinceReset >= graph.outputLatency() + graph.outputTail();
        }
        sleeping.store(asleep, std::memory_order_release);
        renderedFrames.fetch_add(n, std::memory_order_release);
        h += n;
    }
}

void Session::handOffMidi(LiveRig& live, double blockStartMs, double blockEndMs, int frames) {
    // Without the claim every queue waits for the next callback.
    if (!midiClaimedByAudio) return;
    const std::uint64_t sent = midiSent.load(std::memory_order_acquire);
    const bool fresh = sent != midiSeen || live.serial != midiRig;
    if (!fresh && !timedWaiting) return;
    midiSeen = sent;
    midiRig = live.serial;
    timedWaiting = false;
    const double rate = output.sampleRate;
    for (const LiveRig::Played& played : live.slots) {
        std::vector<MidiMessage>* midi = played.midi;
        LiveSlot& slot = *played.slot;
        // A cancel frees the room of a slot the graph does not play as well.
        if (fresh) slot.takeScheduled();
        // Its queues wait for a graph that plays it.
        if (midi == nullptr) continue;
        // Within the capacity compile reserved; what does not fit is dropped.
        const auto deliver = [&](const MidiMessage& message) {
            if (midi->size() >= midi->capacity()) return;
            slot.applyToNoteTable(message);
            midi->push_back(message);
        };
        std::uint64_t immediate = 0;
        slot.incomingImmediate.drain([&](const MidiMessage& message) {
            deliver(message);
            ++immediate;
        });
        if (immediate != 0) slot.doneImmediate.fetch_add(immediate, std::memory_order_release);
        std::uint64_t due = 0;
        while (slot.scheduledCount > 0) {
            const ScheduledMidi& entry = slot.scheduled[slot.ringIndex(0)];
            if (!(entry.dueMs < blockEndMs)) break;
            MidiMessage message = entry.message;
            const double offset = std::round(rate * (entry.dueMs - blockStartMs) / 1000.0);
            message.sampleOffset =
                static_cast<std::int32_t>(std::clamp(offset, 0.0, static_cast<double>(frames - 1)));
            slot.scheduledHead = (slot.scheduledHead + 1) & (LiveSlot::kQueueCapacity - 1);
            --slot.scheduledCount;
            ++due;
            deliver(message);
        }
        if (due != 0) slot.doneScheduled.fetch_add(due, std::memory_order_release);
        if (slot.scheduledCount > 0) timedWaiting = true;
    }
}

}  // namespace vell

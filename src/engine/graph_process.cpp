#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/sample_loop.h"
#include "engine/audio_graph.h"

// Everything in this file except meters() runs on the thread that owns the
// graph, the audio thread in a session, and processNode also on the threads
// of a worker pool the graph uses: it allocates nothing, locks nothing and
// calls the system only through a streamed WAV source's window reads.
namespace vell {
namespace {

using Edge = AudioGraph::Edge;

// The pipe is read this far behind the clock; compile books the same time as
// the pipe node's latency.
constexpr double kPipeDelayMs = 50.0;


// acc + x * gain, fused. With a unit gain the fused result is exactly the
// plain sum, which lets the common connection mix without the fma call on
// targets that have no fused instruction.
template <bool kUnitGain>
inline float mixSample(float acc, float x, float gain) {
    if constexpr (kUnitGain) {
        return acc + x;
    } else {
        return std::fma(x, gain, acc);
    }
}

// The first edge into a channel mixes onto silence without reading the
// channel: 0 + x rather than a plain copy, so that the samples (a negative
// zero becoming a positive one) are those of a mix onto a zeroed buffer.
template <bool kUnitGain, bool kFirst>
inline float mixOnto(const float* destination, std::size_t i, float x, float gain) {
    if constexpr (kFirst) {
        return mixSample<kUnitGain>(0.0f, x, gain);
    } else {
        return mixSample<kUnitGain>(destination[i], x, gain);
    }
}

template <bool kUnitGain, bool kFirst>
VELL_SAMPLE_LOOP void mixDirect(float* __restrict destination, const float* __restrict source, float gain,
               std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        destination[i] = mixOnto<kUnitGain, kFirst>(destination, i, source[i], gain);
    }
}

// Mixes through a delay line of L samples: each sample takes the value stored
// at the position, leaves the new source sample there and moves on, so the
// line delays by exactly L and carries its contents to the next block. The
// work is split into runs that do not wrap, each a plain loop.
template <bool kUnitGain, bool kFirst>
VELL_SAMPLE_LOOP void mixDelayed(float* __restrict destination, const float* __restrict source, float gain,
                std::size_t frames, std::vector<float>& line, std::size_t& position) {
    const std::size_t length = line.size();
    for (std::size_t done = 0; done < frames;) {
        const std::size_t run = std::min(frames - done, length - position);
        float* __restrict cell = line.data() + position;
        const float* __restrict from = source + done;
        float* __restrict to = destination + done;
        for (std::size_t i = 0; i < run; ++i) {
            const float taken = cell[i];
            cell[i] = from[i];
            to[i] = mixOnto<kUnitGain, kFirst>(to, i, taken, gain);
        }
        done += run;
        position += run;
        if (position == length) position = 0;
    }
}

template <bool kUnitGain, bool kFirst>
void mixEdgeAs(const Edge& edge, GraphEdgeState& line, float* destination, const float* source,
               std::size_t frames) {
    if (line.delay.empty()) {
        mixDirect<kUnitGain, kFirst>(destination, source, edge.gain, frames);
    } else {
        mixDelayed<kUnitGain, kFirst>(destination, source, edge.gain, frames, line.delay, line.delayPos);
    }
}

void mixEdge(const Edge& edge, GraphEdgeState& line, float* destination, const float* source,
             std::size_t frames) {
    if (edge.gain == 1.0f) {
        if (edge.firstIntoChannel) {
            mixEdgeAs<true, true>(edge, line, destination, source, frames);
        } else {
            mixEdgeAs<true, false>(edge, line, destination, source, frames);
        }
    } else if (edge.firstIntoChannel) {
        mixEdgeAs<false, true>(edge, line, destination, source, frames);
    } else {
        mixEdgeAs<false, false>(edge, line, destination, source, frames);
    }
}

void zeroPorts(const PortList& ports, std::size_t frames) {
    for (const std::vector<float*>& bus : ports) {
        for (float* channel : bus) std::fill_n(channel, frames, 0.0f);
    }
}

// Channels present on both sides, bus by bus, copied from `from` to `to`.
void copyMatchingChannels(const PortList& from, const PortList& to, std::size_t frames) {
    for (std::size_t bus = 0; bus < std::min(from.size(), to.size()); ++bus) {
        for (std::size_t c = 0; c < std::min(from[bus].size(), to[bus].size()); ++c) {
            std::copy_n(from[bus][c], frames, to[bus][c]);
        }
    }
}

// One parameter point per frame and lane into `values`, lane after lane: a
// binary search for the block's start, then a forward walk. Returns the
// points written.
std::size_t fillAutomation(const GraphNode& node, ParameterPoint* values, const TransportState& state,
                           std::size_t frames, double sampleRate) {
    ParameterPoint* out = values;
    for (const GraphNode::AutomationLane& lane : node.automation) {
        const std::vector<GraphNode::AutomationPoint>& points = lane.points;
        if (points.empty()) continue;
        auto next = static_cast<std::size_t>(
            std::upper_bound(points.begin(), points.end(), state.seconds,
                             [](double t, const GraphNode::AutomationPoint& p) { return t < p.seconds; }) -
            points.begin());
        for (std::size_t i = 0; i < frames; ++i) {
            const double t =
                state.seconds + (state.playing ? state.rate * static_cast<double>(i) / sampleRate : 0.0);
            while (next < points.size() && points[next].seconds <= t) ++next;
            double value = 0;
            if (next == 0) {
                value = points.front().value;
            } else if (next == points.size()) {
                value = points.back().value;
            } else {
                const GraphNode::AutomationPoint& before = points[next - 1];
                const GraphNode::AutomationPoint& after = points[next];
                value = before.value + (t - before.seconds) / (after.seconds - before.seconds) *
                                           (after.value - before.value);
            }
            out[i] = {lane.parameterId, value, static_cast<std::int32_t>(i)};
        }
        out += frames;
    }
    return static_cast<std::size_t>(out - values);
}

// Runs what the node is; false when its plug-in failed the block or its
// streamed source has failed a read.
bool runNode(const GraphNode& node, GraphNodeState& buffers, std::span<const ParameterPoint> parameters,
             const TransportState& state, const TransportState& nodeState, std::size_t frames, PcmPipe* pipe,
             double nowMs, double sampleRate) {
    bool ok = true;
    const int count = static_cast<int>(frames);
    if (node.plugin != nullptr) {
        ok = node.plugin->processAudio(buffers.midi, parameters, nodeState, buffers.inputs,
                                       buffers.outputs, count);
        if (node.bypass) {
            zeroPorts(buffers.outputs, frames);
            copyMatchingChannels(buffers.inputs, buffers.outputs, frames);
        }
    } else if (node.playsFile) {
        if (state.playing && !buffers.outputs.empty()) {
            node.source->samples(state.seconds, state.rate, sampleRate, buffers.outputs[0].data(),
                                 buffers.outputs[0].size(), frames);
        }
    } else if (node.kind == "pcm") {
        if (pipe != nullptr && !buffers.outputs.empty() && !buffers.outputs[0].empty()) {
            const std::vector<float*>& bus = buffers.outputs[0];
            pipe->render(nowMs - kPipeDelayMs, sampleRate, bus[0], bus.size() > 1 ? bus[1] : nullptr,
                         count, state.sampleTime);
        }
    }
    // A bus has nothing to run: its outputs are its inputs, mixed in place.
    if (node.source != nullptr && node.source->readFailed()) ok = false;
    return ok;
}

// Peaks are kept as the bit patterns of absolute values, which order as the
// floats do, and finiteness is read from the same bits. Non-finite values are
// masked out with integer arithmetic rather than selected away, because a
// select feeding a max reduction keeps GCC from vectorising the loop.
constexpr std::uint32_t kMagnitudeMask = 0x7FFFFFFFu;
constexpr std::uint32_t kInfinityBits = 0x7F800000u;  // at or above: infinite or NaN

inline std::uint32_t magnitudeBits(float x) {
    return std::bit_cast<std::uint32_t>(x) & kMagnitudeMask;
}

// All ones for a finite magnitude, else zero.
inline std::uint32_t finiteMask(std::uint32_t magnitude) {
    return 0u - static_cast<std::uint32_t>(magnitude < kInfinityBits);
}

// One output channel after its node ran: writes the scrubbed pre-fader copy
// (silence when the node is silenced), raises rawPeak by the raw samples (a
// non-finite one counting as 1), and fades the channel in place, scrubbing
// the product. Returns the largest absolute faded sample.
template <bool kPreFader>
VELL_SAMPLE_LOOP float finishChannel(float* __restrict samples, float* __restrict preFader, std::size_t frames,
                    float factor, float preFaderGain, float& rawPeak) {
    std::uint32_t raw = magnitudeBits(rawPeak);
    std::uint32_t nonFinite = 0;
    std::uint32_t faded = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = samples[i];
        const std::uint32_t bits = magnitudeBits(x);
        const std::uint32_t keep = finiteMask(bits);
        nonFinite |= ~keep;
        raw = std::max(raw, bits & keep);
        const float clean = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & keep);
        if constexpr (kPreFader) preFader[i] = clean * preFaderGain;
        const float y = factor * clean;
        const std::uint32_t yBits = magnitudeBits(y);
        const std::uint32_t keepY = finiteMask(yBits);
        faded = std::max(faded, yBits & keepY);
        samples[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(y) & keepY);
    }
    if (nonFinite != 0) raw = std::max(raw, magnitudeBits(1.0f));
    rawPeak = std::bit_cast<float>(raw);
    return std::bit_cast<float>(faded);
}

// Magnitudes from 1 to this are subnormal: a product flushes them to zero
// where the block runs with denormals off.
constexpr std::uint32_t kLargestSubnormalBits = 0x007FFFFFu;

// A channel whose fader factor is exactly 1 and whose pre-fader copy nobody
// reads: the faded samples are the samples themselves unless one is
// non-finite or subnormal, so a read-only pass finds the peak. False, with
// nothing changed, when such a sample needs the full pass.
VELL_SAMPLE_LOOP bool unitChannelPeak(const float* __restrict samples, std::size_t frames, float& peak) {
    std::uint32_t largest = 0;
    std::uint32_t unusual = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t bits = magnitudeBits(samples[i]);
        largest = std::max(largest, bits);
        unusual |= static_cast<std::uint32_t>(bits >= kInfinityBits) |
                   static_cast<std::uint32_t>(bits - 1u < kLargestSubnormalBits);
    }
    if (unusual != 0) return false;
    peak = std::bit_cast<float>(largest);
    return true;
}

// Pre-fader copy (when a connection reads it), raw peak, then gain and a
// linear balance pan on the first two channels of every bus. Mute and a lost
// solo silence both the copy and the output; the block peak ignores them.
void finishNode(const GraphNode& node, GraphNodeState& buffers, std::size_t frames) {
    const bool silenced = node.mute || !node.audible;
    const float g = silenced ? 0.0f : node.gain;
    const float panFactors[2] = {std::min(1.0f - node.pan, 1.0f), std::min(1.0f + node.pan, 1.0f)};
    float rawPeak = 0;
    float peak = 0;
    for (std::size_t bus = 0; bus < buffers.outputs.size(); ++bus) {
        for (std::size_t c = 0; c < buffers.outputs[bus].size(); ++c) {
            const float factor = g * (c < 2 ? panFactors[c] : 1.0f);
            float* samples = buffers.outputs[bus][c];
            float* preFader = buffers.preFaderOutputs[bus][c];
            const float preFaderGain = silenced ? 0.0f : 1.0f;
            float channelPeak = 0;
            if (node.preFaderRead) {
                channelPeak = finishChannel<true>(samples, preFader, frames, factor, preFaderGain, rawPeak);
            } else if (factor == 1.0f && unitChannelPeak(samples, frames, channelPeak)) {
                rawPeak = std::max(rawPeak, channelPeak);
            } else {
                channelPeak = finishChannel<false>(samples, preFader, frames, factor, preFaderGain, rawPeak);
            }
            peak = std::max(peak, channelPeak);
        }
    }
    buffers.peak = peak;
    buffers.rawPeak = rawPeak;
}

// Output bus 0 of the output node, interleaved into `out`. A mono bus feeds
// the first two channels; otherwise channel for channel, silence where the
// bus has fewer and nothing from the channels beyond outChannels.
void writeOutput(const GraphNodeState& node, std::size_t frames, float* out, int outChannels) {
    if (out == nullptr || outChannels < 1 || node.outputs.empty() || node.outputs[0].empty()) return;
    const std::vector<float*>& bus = node.outputs[0];
    const auto stride = static_cast<std::size_t>(outChannels);
    const bool mono = bus.size() == 1;
    for (std::size_t c = 0; c < stride; ++c) {
        const float* channel = nullptr;
        if (mono && c < 2) {
            channel = bus[0];
        } else if (!mono && c < bus.size()) {
            channel = bus[c];
        }
        float* to = out + c;
        if (channel == nullptr) {
            for (std::size_t i = 0; i < frames; ++i) to[i * stride] = 0.0f;
        } else {
            for (std::size_t i = 0; i < frames; ++i) to[i * stride] = channel[i];
        }
    }
}

}  // namespace

bool AudioGraph::process(const TransportState& state, int frames, float* out, PcmPipe* pipe,
                         double nowMs, int outChannels, const TransportTimeline* timeline) {
    return startBlock(state, frames, pipe, nowMs, timeline) && finishBlock(out, outChannels);
}

bool AudioGraph::processNode(std::size_t u, Lane& lane, std::size_t thread) {
    const GraphPlan& plan = plan_;
    const GraphNode& node = plan.nodes[u];
    const BlockContext& block = lane.block;
    GraphNodeState* const nodes = lane.nodes->data();
    GraphNodeState& buffers = nodes[u];
    const std::size_t n = block.frames;
    // Channels no connection feeds are silence; the others are written by
    // their first connection. A bus's outputs are those inputs, and a plug-in
    // writes all of its own.
    for (float* channel : buffers.unfedInputs) std::fill_n(channel, n, 0.0f);
    if (!node.inPlace && node.plugin == nullptr) zeroPorts(buffers.outputs, n);
    for (std::size_t k = plan.incomingStart[u]; k < plan.incomingStart[u + 1]; ++k) {
        const std::size_t e = plan.incoming[k];
        const Edge& edge = plan.edges[e];
        const GraphNodeState& source = nodes[edge.from];
        const PortList& sourcePorts = edge.preFader ? source.preFaderOutputs : source.outputs;
        mixEdge(edge, state_.edges[e], buffers.inputs[edge.toBus][edge.toChannel],
                sourcePorts[edge.fromBus][edge.fromChannel], n);
    }

    // An effect's input lags the transport by its offset, so it sees the
    // position (and reads its automation) that much earlier.
    const TransportState& state = block.state;
    TransportState nodeState = state;
    if (node.transportOffset != 0 && state.playing) {
        nodeState = block.timeline->atSeconds(
            state.seconds - state.rate * static_cast<double>(node.transportOffset) / plan.sampleRate,
            state.sampleTime);
    }
    ParameterPoint* automation = state_.automation[thread].data();
    const std::size_t points = fillAutomation(node, automation, nodeState, n, plan.sampleRate);
    const bool ok = runNode(node, buffers, {automation, points}, state, nodeState, n, block.pipe,
                            block.nowMs, plan.sampleRate);
    finishNode(node, buffers, n);
    buffers.midi.clear();
    return ok;
}

void AudioGraph::writeLane(const Lane& lane, float* out, int outChannels) {
    blockPeak_ = 0;
    for (const GraphNodeState& buffers : *lane.nodes) {
        blockPeak_ = std::max(blockPeak_, static_cast<double>(buffers.rawPeak));
        buffers.meter->store(buffers.peak, std::memory_order_relaxed);
    }
    writeOutput((*lane.nodes)[plan_.outputIndex], lane.block.frames, out, outChannels);
}

int AudioGraph::blockFrames(const TransportTimeline& timeline, double nowMs, int maxFrames) const {
    int frames = timeline.blockFrames(nowMs, plan_.sampleRate, maxFrames, 0.0);
    for (const GraphNode& node : plan_.nodes) {
        if (node.transportOffset != 0) {
            frames = timeline.blockFrames(nowMs, plan_.sampleRate, frames,
                                          static_cast<double>(node.transportOffset) / plan_.sampleRate);
        }
    }
    return frames;
}

double AudioGraph::audibleSeconds(const TransportState& state, double floor) const {
    const double rate = state.playing ? state.rate : 0.0;
    return std::max(floor, state.seconds - rate * static_cast<double>(plan_.outputLatency) / plan_.sampleRate);
}

std::map<std::string, double> AudioGraph::meters() const {
    std::map<std::string, double> result;
    // A failed compile leaves nodes without state; their meters read silence.
    for (std::size_t n = 0; n < plan_.nodes.size(); ++n) {
        result[plan_.nodes[n].id] =
            n < state_.nodes.size() ? state_.nodes[n].meter->load(std::memory_order_relaxed) : 0.0;
    }
    return result;
}

}  // namespace vell

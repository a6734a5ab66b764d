// Graph descriptions from arbitrary JSON, compiled against a fixed set of
// plug-in doubles, then processed. Whatever the description, compile must
// fail with a message or give a graph that processes every block size it
// promised into finite output; streaming and decoded sources must agree.
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/pcm_pipe.h"
#include "engine/audio_graph.h"
#include "engine/fake_plugin.h"
#include "engine/transport_timeline.h"
#include "fuzz_support.h"
#include "protocol/graph_description_json.h"
#include "support/timeline_json.h"
#include "wav_clips.h"

namespace {

using vell::AudioGraph;
using vell::fuzz::check;
using vell::fuzz::Clips;
using vell::fuzz::redirectFiles;
using vell::test::FakePlugin;
using Json = nlohmann::json;

constexpr int kMaxBlock = 256;
constexpr double kRate = 48000;

// The plug-ins a description may name: stereo effects with and without
// latency, a mono-to-stereo one, an instrument, a side-chained effect and
// one without any ports.
struct Plugins {
    Plugins() {
        delayed.setLatency(37);
        instrument.signal = FakePlugin::Signal::constant;
        instrument.level = 0.25f;
        instrument.instrument = true;
        sideChain.setLatency(5);
        map = {{"fx", &effect},   {"delayed", &delayed}, {"widen", &widening},
               {"synth", &instrument}, {"side", &sideChain}, {"none", &empty}};
    }
    FakePlugin effect;
    FakePlugin delayed;
    FakePlugin widening{{1}, {2}};
    FakePlugin instrument{{}, {2}};
    FakePlugin sideChain{{2, 1}, {2}};
    FakePlugin empty{{}, {}};
    std::map<std::string, vell::PluginInstance*> map;
};

void processBlocks(AudioGraph& graph, vell::PcmPipe& pipe) {
    vell::TransportTimeline timeline;
    std::string error;
    check(vell::test::configureTimeline(timeline,
              Json{{"playing", true},
                   {"seconds", 0},
                   {"timeline",
                    Json::array({Json{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120},
                                      {"numerator", 4}, {"denominator", 4}},
                                 Json{{"seconds", 0.004}, {"quarterNotes", 0.008}, {"bpm", 90},
                                      {"numerator", 3}, {"denominator", 4}}})}},
              0, error, false),
          "the test transport is valid");
    std::array<float, 3 * (kMaxBlock + 1)> out{};
    double nowMs = 0;
    std::int64_t sampleTime = 0;
    for (const int frames : {1, kMaxBlock, 7, kMaxBlock, 100}) {
        const int cut = graph.blockFrames(timeline, nowMs, frames);
        check(cut >= 1 && cut <= frames, "blocks are cut to 1..maxFrames");
        for (const int channels : {2, 1}) {
            out.fill(7.0f);
            const bool ok = graph.process(timeline.at(nowMs, sampleTime), cut, out.data(), &pipe,
                                          nowMs, channels, &timeline);
            check(ok, "a compiled graph processes every block size it was compiled for");
            for (int i = 0; i < cut * channels; ++i) {
                check(std::isfinite(out[static_cast<std::size_t>(i)]), "graph output is finite");
            }
            check(out[static_cast<std::size_t>(cut * channels)] == 7.0f, "nothing past the block");
        }
        nowMs += cut * 1000.0 / kRate;
        sampleTime += cut;
    }
    out.fill(7.0f);
    check(!graph.process({}, kMaxBlock + 1, out.data(), &pipe, 0, 2, &timeline) &&
              !graph.process({}, 0, out.data(), &pipe, 0, 2, &timeline) && out[0] == 7.0f,
          "blocks outside 1..maxBlock are refused untouched");
    check(graph.meters().size() == graph.nodes().size(), "every node has a meter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Clips clips;
    Json description = Json::parse(data, data + size, nullptr, false);
    if (description.is_discarded()) return 0;
    redirectFiles(description, clips);

    Plugins plugins;
    std::vector<float> stream(2 * 512);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<float>(i % 17) / 17.0f;

    std::string decodedError;
    std::string streamedError;
    AudioGraph decoded;
    AudioGraph streamed;
    const bool decodedOk = decoded.compile(vell::readGraphDescription(description), plugins.map, kMaxBlock, kRate, decodedError, false);
    const bool streamedOk = streamed.compile(vell::readGraphDescription(description), plugins.map, kMaxBlock, kRate, streamedError, true);
    check(decodedOk == streamedOk && decodedError == streamedError,
          "streamed and decoded sources compile alike");
    if (!decodedOk) {
        check(!decodedError.empty(), "a refused graph says why");
        return 0;
    }
    check(decoded.maxBlock() == kMaxBlock && decoded.outputIndex() < decoded.nodes().size() &&
              decoded.order().size() == decoded.nodes().size(),
          "a compiled graph orders every node and has an output");
    for (AudioGraph* graph : {&decoded, &streamed}) {
        vell::PcmPipe pipe;
        pipe.push(stream.data(), 512, 0);
        processBlocks(*graph, pipe);
    }
    return 0;
}

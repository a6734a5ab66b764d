// conformance_probe BUNDLE UID NAME
//
// Runs one plug-in class in this process, so that a plug-in that crashes
// takes only the probe with it, and prints one JSON line:
//   "processing": faults seen while activating and processing, as
//                 {"rate", "block", "fault", "peak"} (empty when there were
//                 none; "peak" is the output's peak for sound from silence);
//   "reference":  parameter ids whose value a state saved after a block of
//                 audio does not bring back in a fresh instance, as
//                 {"id", "name", "set", "restored"}, or a "failure" text when
//                 the state could not be saved or restored at all.
// The reference shows what the plug-in itself keeps when an edit has gone
// through live processing; the sweep compares the host's saving path with it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "conformance/edited_parameters.h"
#include "core/transport_state.h"
#include "plugin/plugin_instance.h"
#include "protocol/plugin_description_json.h"
#include "protocol/protocol_output.h"
#include "session/session.h"
#include "vst3/hosting/plugin_context_factory.h"
#include "vst3/port_buffers.h"

namespace {

using nlohmann::json;
using vell::PluginDescriptor;
using vell::PluginInstance;
using vell::test::PortBuffers;

constexpr double kRates[] = {44100, 48000, 96000};
// Down to a single frame, an odd size, the usual ones, and the largest block
// the session prepares plug-ins for when that is larger still.
const std::vector<int> kBlockSizes = [] {
    std::vector<int> sizes = {1, 17, 64, 512, 2048};
    if (vell::Session::kMaxBlock > sizes.back()) sizes.push_back(vell::Session::kMaxBlock);
    return sizes;
}();
constexpr int kBlocksPerCase = 4;
// At most this loud an output counts as silent, as the session's engine
// counts it before it falls asleep.
constexpr double kSilence = 1e-7;

vell::TransportState transportAt(std::int64_t frame, double rate) {
    vell::TransportState transport;
    transport.playing = true;
    transport.sampleTime = frame;
    transport.seconds = static_cast<double>(frame) / rate;
    transport.quarterNotes = transport.seconds * 2;
    return transport;
}

// What one rate and block size showed: a fault (empty when none) and, for
// sound from silent input, its peak.
struct CaseResult {
    std::string fault;
    double peak = 0;
};

// The largest magnitude in the first `frames` samples of every output, or
// infinity when one is not finite.
double outputPeak(PortBuffers& outputs, int frames) {
    double peak = 0;
    for (std::size_t port = 0; port < outputs.portCount(); ++port) {
        for (std::size_t channel = 0; channel < outputs.channelCount(port); ++channel) {
            const std::vector<float>& samples = outputs.channel(port, channel);
            for (int i = 0; i < frames; ++i) {
                const float sample = samples[static_cast<std::size_t>(i)];
                if (!std::isfinite(sample)) return std::numeric_limits<double>::infinity();
                peak = std::max(peak, static_cast<double>(std::fabs(sample)));
            }
        }
    }
    return peak;
}

// One rate and block size: silent blocks first (a
// silent output expected when the plug-in reports no tail), then noise (a
// finite output expected).
CaseResult runCase(PluginInstance& plugin, double rate, int block) {
    std::string error;
    if (!plugin.activate(rate, block, error)) return {"activation failed: " + error};
    const json description = pluginDescriptionToJson(plugin.describe());
    PortBuffers inputs(description, "input", block);
    PortBuffers outputs(description, "output", block);
    const bool noTail = plugin.tailSamples() == 0;
    CaseResult result;
    std::int64_t frame = 0;
    for (int pass = 0; pass < 2 * kBlocksPerCase && result.fault.empty(); ++pass) {
        const bool silent = pass < kBlocksPerCase;
        if (silent) inputs.fill(0.0f);
        else inputs.fillNoise(0.5f, static_cast<unsigned>(pass));
        if (!plugin.processAudio({}, {}, transportAt(frame, rate), inputs.list(), outputs.list(), block)) {
            result.fault = "process failed";
            break;
        }
        frame += block;
        const double peak = outputPeak(outputs, block);
        if (!std::isfinite(peak)) {
            result.fault = "non-finite output";
        } else if (silent && noTail && peak > kSilence) {
            result.fault = "sound from silent input";
            result.peak = peak;
        }
    }
    plugin.deactivate();
    return result;
}

// Every rate and block size on a fresh instance, so that what one case left
// in the plug-in cannot sound in the next one's silence.
json processingFaults(const PluginDescriptor& descriptor) {
    json faults = json::array();
    for (const double rate : kRates) {
        for (const int block : kBlockSizes) {
            std::string error;
            const std::unique_ptr<PluginInstance> plugin = vell::createPluginInstance(descriptor, error);
            const CaseResult result = plugin ? runCase(*plugin, rate, block) : CaseResult{"load failed: " + error};
            if (result.fault.empty()) continue;
            faults.push_back({{"rate", rate}, {"block", block}, {"fault", result.fault}, {"peak", result.peak}});
        }
    }
    return faults;
}

json reference(const PluginDescriptor& descriptor) {
    std::string error;
    const std::unique_ptr<PluginInstance> plugin = vell::createPluginInstance(descriptor, error);
    if (!plugin || !plugin->activate(48000, 512, error)) return {{"failure", error}};
    const json description = pluginDescriptionToJson(plugin->describe());
    const std::vector<vell::test::EditedParameter> edits = vell::test::chooseEdits(description);
    for (const auto& edit : edits) plugin->setParameter(edit.id, edit.value);
    // The edits reach the processor the way live audio delivers them.
    PortBuffers inputs(description, "input", 512);
    PortBuffers outputs(description, "output", 512);
    inputs.fill(0.0f);
    if (!plugin->processAudio({}, {}, transportAt(0, 48000), inputs.list(), outputs.list(), 512)) {
        return {{"failure", "process failed"}};
    }
    plugin->pollChanges();
    const json reported = pluginDescriptionToJson(plugin->describe());
    std::vector<std::uint8_t> state;
    if (!plugin->getState(state, error)) return {{"failure", "save failed: " + error}};
    const std::unique_ptr<PluginInstance> restored = vell::createPluginInstance(descriptor, error);
    if (!restored) return {{"failure", "load failed: " + error}};
    if (!restored->setState(state, error)) return {{"failure", "cannot read its own state: " + error}};
    json lost = json::array();
    for (const auto& mismatch : vell::test::compareEdits(edits, reported, pluginDescriptionToJson(restored->describe()))) {
        lost.push_back(mismatch.id);
    }
    return {{"lost", lost}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: conformance_probe BUNDLE UID NAME\n", stderr);
        return 2;
    }
    // A plug-in that prints must not garble the answer, as in the program.
    if (!vell::takeStandardOutput()) return 1;
    static Steinberg::Vst::HostApplication host;
    vell::vst3::PluginContextFactory::instance().setPluginContext(&host);
    PluginDescriptor descriptor;
    descriptor.format = vell::PluginFormat::vst3;
    descriptor.path = argv[1];
    descriptor.uid = argv[2];
    descriptor.name = argv[3];
    const json result = {{"processing", processingFaults(descriptor)}, {"reference", reference(descriptor)}};
    std::fprintf(vell::protocolStream(), "%s\n", result.dump().c_str());
    return 0;
}

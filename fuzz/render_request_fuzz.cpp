// Render request documents up to the plug-ins: settings, tracks and their
// descriptors and events, routing, transport and the block loop, with each
// track's plug-in played by a stereo double. The harness caps the length.
#include <memory>

#include "engine/fake_plugin.h"
#include "fuzz_support.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "render_driver.h"

namespace {

// What loadRenderTrack checks, in its order, with a double for the plug-in.
bool loadFakeTrack(const nlohmann::json& trackJson, const vell::RenderSettings& settings,
                   vell::RenderTrack& track, vell::RenderFailure& failure) {
    if (!vell::stringMember(trackJson, "slot", "", track.slot)) {
        return vell::invalidRequest(failure, "track.slot must be a string");
    }
    const nlohmann::json* plugin = vell::findMember(trackJson, "plugin");
    vell::PluginDescriptor descriptor;
    std::string error;
    if (!vell::descriptorFromJson(plugin != nullptr ? *plugin : nlohmann::json(), descriptor, error)) {
        return vell::invalidRequest(failure, error);
    }
    track.instance = std::make_unique<vell::test::FakePlugin>();
    const nlohmann::json* events = vell::findMember(trackJson, "events");
    if (!vell::parseTrackEvents(events != nullptr ? *events : nlohmann::json(), settings.sampleRate, track,
                                error)) {
        return vell::invalidRequest(failure, error);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vell::fuzz::driveRender(data, size, loadFakeTrack);
    return 0;
}

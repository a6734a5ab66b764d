// Render request documents whose tracks load the project's test bundles
// through the real loader: state restore, offline activation, events and the
// block loop reach real VST3 instances. A plug-in path names the bundle it
// mentions, else the test instrument's; the harness caps the length.
#include "fuzz_support.h"
#include "render_driver.h"
#include "test_bundles.h"

namespace {

bool loadTestTrack(const nlohmann::json& trackJson, const vell::RenderSettings& settings,
                   vell::RenderTrack& track, vell::RenderFailure& failure) {
    nlohmann::json redirected = trackJson;
    vell::fuzz::redirectBundles(redirected, vell::testplugins::kInstrumentBundle);
    return vell::loadRenderTrack(redirected, settings.sampleRate, settings.blockSize, track, failure);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vell::fuzz::keepTestBundlesLoaded();
    vell::fuzz::driveRender(data, size, loadTestTrack);
    return 0;
}

// Request lines handled by an in-process session whose slots "fx" and
// "synth" already hold the test effect and instrument, so that parameters,
// state, MIDI, descriptions and graphs naming the slots reach real VST3
// instances. Loads may name any of the test bundles; every other path is
// pointed at the effect's.
#include "fuzz_support.h"
#include "session_driver.h"

namespace {

namespace tp = vell::testplugins;

const std::vector<nlohmann::json>& loadSlots() {
    static const std::vector<nlohmann::json> requests = {
        {{"id", 1}, {"op", "load"}, {"slot", "fx"}, {"plugin", vell::fuzz::testPluginJson(tp::kEffect)}},
        {{"id", 2}, {"op", "load"}, {"slot", "synth"}, {"plugin", vell::fuzz::testPluginJson(tp::kInstrument)}},
    };
    return requests;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vell::fuzz::driveSession(data, size, loadSlots(), tp::kEffectBundle);
    return 0;
}

#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vell::test {

// One audio class under test, as a scan of its bundle reports it.
struct SweepClass {
    nlohmann::json plugin;  // the descriptor object of "scan"
    std::string bundle;     // the bundle's file name without ".vst3"
    bool ours = false;      // one of the project's own test bundles
};

// Whose fault a step's failure is. A plug-in's own faults are results the
// sweep reports; the host's fail it.
enum class Outcome { pass, pluginFault, hostFault, skipped };

struct StepResult {
    Outcome outcome = Outcome::skipped;
    std::string detail;  // why, for anything but a plain pass
};

enum Step : std::size_t {
    kLoad,
    kStateNoDevice,
    kStateAudioRunning,
    kStateAsleep,
    kStableBytes,
    kProcessing,
    kRender,
    kStepCount
};

// The column heading of each step.
const char* stepTitle(Step step);

struct ClassReport {
    SweepClass subject;
    std::array<StepResult, kStepCount> steps;
    // Filled by the offline steps, used by the later ones.
    std::string savedState;                   // Base64 saved with the edits, no device
    std::set<std::uint32_t> lostByReference;  // edits the plug-in loses even after a block of audio
    bool referenceRestores = false;           // the probe could save and restore at all
};

// Everything without audio, unless the load step already has a result (a
// bundle that did not scan): the probe (processing at every rate and block
// size, and the plug-in's own save and restore after a block of audio), the
// state steps in a session without a device, and render mode. `workDir`
// holds the render files.
void runOfflineSteps(ClassReport& report, const std::string& workDir);

// The state steps in a session playing to `jackServer`: with the engine
// running and with it asleep.
void runAudioSteps(ClassReport& report, const std::string& jackServer);

}  // namespace vell::test

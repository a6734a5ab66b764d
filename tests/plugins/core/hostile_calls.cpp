#include "core/hostile_calls.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace vell::testplugins {

void actOutCall(const ClassProfile& profile, const PluginConfig& config, const char* callName,
                HostileCall call) {
    if (!profile.hostile) return;
    if (config.printCalls) {
        // Like a debug print left in a plug-in: straight to the process's
        // standard output, flushed.
        std::printf("%s %s\n", profile.processor->name, callName);
        std::fflush(stdout);
    }
    if (call == kCallNone) return;
    if (config.throwIn == call) throw std::runtime_error(std::string("thrown in ") + callName);
    if (config.hangIn == call) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (config.spinIn == call) {
        // Busy, like a plug-in's own DSP: the thread stays on its core.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(config.spinUs);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

}  // namespace vell::testplugins

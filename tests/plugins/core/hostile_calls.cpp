/*
 * Makes a test class misbehave on request: one function prints, throws, hangs or spins at a named
 * call, the other releases the host's objects once too often. Both return at once for a profile
 * that is not hostile, so callers need no check of their own.
 */
#include "core/hostile_calls.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

namespace vell::testplugins {

void actOutCall(const ClassProfile& profile, const PluginConfig& config, const char* callName,
                HostileCall call) {
    if (!profile.hostile) return;
    if (config.printCalls) {
        // Like a debug print left in a plug-in: straight to the process's
        // standard output, flushed.
        std::printf("%s %s\n", profile.processor->name, callName);
        // When output goes to a pipe it is buffered, and a hang below would otherwise hold the
        // line back.
        std::fflush(stdout);
    }
    // throwIn defaults to kCallNone, so without this return a call that should just print would
    // match it and throw.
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

void overReleaseLentObjects(const ClassProfile& profile, const PluginConfig& config,
                            Steinberg::Vst::ProcessData& data) {
    if (!profile.hostile || !config.overRelease) return;
    // The queues go first, while the list that hands them out still has all its references.
    if (Steinberg::Vst::IParameterChanges* changes = data.inputParameterChanges) {
        const Steinberg::int32 queues = changes->getParameterCount();
        for (Steinberg::int32 index = 0; index < queues; ++index) {
            if (Steinberg::Vst::IParamValueQueue* queue = changes->getParameterData(index)) queue->release();
        }
    }
    Steinberg::FUnknown* lent[] = {data.inputEvents, data.outputEvents, data.inputParameterChanges,
                                   data.outputParameterChanges};
    for (Steinberg::FUnknown* object : lent) {
        if (object != nullptr) object->release();
    }
}

}  // namespace vell::testplugins

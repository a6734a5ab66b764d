#pragma once

#include <atomic>

#include <pluginterfaces/base/funknown.h>

namespace vell::vst3 {

// The process-wide host context every plug-in half is initialised with.
// main installs it once before anything loads a plug-in; the pointer is not
// reference counted and the object lives until the process ends.
// Thread: any (set once on the main thread before any other thread starts).
class PluginContextFactory {
public:
    static PluginContextFactory& instance();

    void setPluginContext(Steinberg::FUnknown* context) {
        context_.store(context, std::memory_order_release);
    }
    Steinberg::FUnknown* getPluginContext() const { return context_.load(std::memory_order_acquire); }

private:
    PluginContextFactory() = default;

    std::atomic<Steinberg::FUnknown*> context_{nullptr};
};

}  // namespace vell::vst3

#pragma once

#include <atomic>

#include <pluginterfaces/base/funknown.h>

namespace Steinberg::Vst {

// The process-wide host context every plug-in half is initialised with.
// main installs it once before anything loads a plug-in; the pointer is not
// reference counted and the object lives until the process ends.
class PluginContextFactory {
public:
    static PluginContextFactory& instance();

    void setPluginContext(FUnknown* context) { context_.store(context, std::memory_order_release); }
    FUnknown* getPluginContext() const { return context_.load(std::memory_order_acquire); }

private:
    PluginContextFactory() = default;

    std::atomic<FUnknown*> context_{nullptr};
};

}  // namespace Steinberg::Vst

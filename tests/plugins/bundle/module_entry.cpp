// The three symbols a VST3 module exports on Linux. Nothing else leaves the
// shared object (see exports.map).
#include <atomic>

#include "bundle/plugin_factory.h"

namespace {
// Entry and exit calls nest: the host may load a bundle more than once.
std::atomic<int> entryCount{0};
}  // namespace

extern "C" {
__attribute__((visibility("default"))) bool ModuleEntry(void*);
__attribute__((visibility("default"))) bool ModuleExit();
__attribute__((visibility("default"))) Steinberg::IPluginFactory* GetPluginFactory();
}

extern "C" {

__attribute__((visibility("default"))) bool ModuleEntry(void*) {
    entryCount.fetch_add(1, std::memory_order_relaxed);
    return true;
}

__attribute__((visibility("default"))) bool ModuleExit() {
    int count = entryCount.load(std::memory_order_relaxed);
    while (count > 0 && !entryCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
    return count > 0;
}

__attribute__((visibility("default"))) Steinberg::IPluginFactory* GetPluginFactory() {
    return vell::testplugins::acquirePluginFactory();
}

}  // extern "C"

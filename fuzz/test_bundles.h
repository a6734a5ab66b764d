#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "fuzz_support.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "plugins/test_plugins.h"
#include "vst3/hosting/module.h"
#include "vst3/hosting/plugin_context_factory.h"

namespace vell::fuzz {

// The project's test bundles a fuzz input may load. The editor bundle is left
// out: its views need a display.
inline const std::vector<const char*>& loadableBundles() {
    static const std::vector<const char*> bundles = {
        testplugins::kInstrumentBundle, testplugins::kEffectBundle, testplugins::kRecorderBundle,
        testplugins::kMultiBundle,      testplugins::kQuirksBundle, testplugins::kNullBundle};
    return bundles;
}

// Installs the host context plug-ins ask for, and loads every loadable
// bundle once for the whole process: each input then creates its instances
// from modules that are already resident instead of mapping them again.
inline void keepTestBundlesLoaded() {
    static const bool loaded = [] {
        static Steinberg::Vst::HostApplication host;
        vell::vst3::PluginContextFactory::instance().setPluginContext(&host);
        static std::vector<vell::vst3::Module::Ptr> modules;
        for (const char* bundle : loadableBundles()) {
            std::string error;
            modules.push_back(vell::vst3::Module::create(testplugins::bundlePath(bundle), error));
            check(modules.back() != nullptr, "the test bundles load");
        }
        return true;
    }();
    (void)loaded;
}

inline PluginDescriptor testDescriptor(const testplugins::ClassInfo& info) {
    PluginDescriptor descriptor;
    descriptor.path = testplugins::bundlePath(info.bundle);
    descriptor.uid = info.uid();
    descriptor.name = info.name;
    return descriptor;
}

inline nlohmann::json testPluginJson(const testplugins::ClassInfo& info) {
    return descriptorToJson(testDescriptor(info));
}

// Points every string "path" member at a test bundle, so that no input can
// make the loader open an arbitrary shared object: at the loadable bundle
// the text names, else at `fallback`. An empty fallback allows no bundle at
// all; every path then names a bundle that does not exist.
inline void redirectBundles(nlohmann::json& value, const char* fallback) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key != "path" || !member.is_string()) {
                redirectBundles(member, fallback);
                continue;
            }
            if (*fallback == '\0') {
                member = "/nonexistent/vell-fuzz.vst3";
                continue;
            }
            const std::string given = member.get<std::string>();
            const char* bundle = fallback;
            for (const char* name : loadableBundles()) {
                if (given.find(name) != std::string::npos) bundle = name;
            }
            member = testplugins::bundlePath(bundle);
        }
    } else if (value.is_array()) {
        for (auto& element : value) redirectBundles(element, fallback);
    }
}

}  // namespace vell::fuzz

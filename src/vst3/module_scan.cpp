#include "vst3/module_scan.h"

#include <algorithm>
#include <utility>

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include "vst3/hosting/module.h"

namespace vell {

PluginDescriptor describeClass(const std::string& path, const vst3::ClassInfo& info) {
    PluginDescriptor descriptor;
    descriptor.format = PluginFormat::vst3;
    descriptor.path = path;
    descriptor.uid = info.ID().toString(false);
    descriptor.name = info.name();
    descriptor.vendor = info.vendor();
    descriptor.version = info.version();
    const auto& subCategories = info.subCategories();
    descriptor.isInstrument =
        info.category() == kVstAudioEffectClass &&
        std::find(subCategories.begin(), subCategories.end(), "Instrument") != subCategories.end();
    return descriptor;
}

vst3::Module::Ptr openVst3Module(const std::string& path, std::vector<PluginDescriptor>& out,
                                 std::string& error) {
    vst3::Module::Ptr module = vst3::Module::create(path, error);
    if (!module) return nullptr;
    const vst3::PluginFactory& factory = module->getFactory();
    const vst3::FactoryInfo factoryInfo = factory.info();
    for (const vst3::ClassInfo& info : factory.classInfos()) {
        if (info.category() != kVstAudioEffectClass) continue;
        PluginDescriptor descriptor = describeClass(path, info);
        if (descriptor.vendor.empty()) descriptor.vendor = factoryInfo.vendor();
        out.push_back(std::move(descriptor));
    }
    return module;
}

bool scanVst3Module(const std::string& path, std::vector<PluginDescriptor>& out,
                    std::string& error) {
    return openVst3Module(path, out, error) != nullptr;
}

}  // namespace vell

/*
 * Wraps a plug-in's raw factory and turns its records into the host's own value types. The newer
 * factory interfaces are optional: they are queried on each call that wants them, with a fallback
 * or no action when absent. The wrapped pointer must not be null when info or classInfos is
 * called.
 */
#include "vst3/hosting/plugin_factory.h"

#include <utility>

#include "vst3/hosting/query_interface.h"
namespace vell::vst3 {

using namespace Steinberg;

PluginFactory::PluginFactory(ComPtr<IPluginFactory> factory) : factory_(std::move(factory)) {}

FactoryInfo PluginFactory::info() const {
    PFactoryInfo raw;
    if (factory_->getFactoryInfo(&raw) != kResultOk) return {};
    return FactoryInfo(raw);
}

std::vector<ClassInfo> PluginFactory::classInfos() const {
    const ComPtr<IPluginFactory2> factory2 = interfaceOf<IPluginFactory2>(factory_);
    const ComPtr<IPluginFactory3> factory3 = interfaceOf<IPluginFactory3>(factory_);
    std::vector<ClassInfo> classes;
    const int32 count = factory_->countClasses();
    for (int32 index = 0; index < count; ++index) {
        PClassInfoW unicode;
        // The three queries are tried per class, Unicode first. A class that fails them all is
        // left out, so positions in the result can differ from factory indexes.
        if (factory3 && factory3->getClassInfoUnicode(index, &unicode) == kResultTrue) {
            classes.emplace_back(unicode);
            continue;
        }
        PClassInfo2 second;
        if (factory2 && factory2->getClassInfo2(index, &second) == kResultTrue) {
            classes.emplace_back(second);
            continue;
        }
        PClassInfo first;
        if (factory_->getClassInfo(index, &first) == kResultTrue) classes.emplace_back(first);
    }
    return classes;
}

void PluginFactory::setHostContext(FUnknown* context) const {
    const ComPtr<IPluginFactory3> factory3 = interfaceOf<IPluginFactory3>(factory_);
    if (factory3) factory3->setHostContext(context);
}

}  // namespace vell::vst3

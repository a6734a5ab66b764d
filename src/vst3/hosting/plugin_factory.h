#pragma once

#include <vector>

#include <pluginterfaces/base/ipluginbase.h>

#include "core/com_ptr.h"
#include "vst3/hosting/class_info.h"
#include "vst3/hosting/factory_info.h"
#include "vst3/hosting/uid.h"

namespace vell::vst3 {

// A view of a module's plug-in factory. It holds a reference to the factory
// but not to the module: whoever uses it keeps the module loaded (the
// Module's shared pointer) for as long as this view or anything it created
// is alive. Thread: control.
class PluginFactory {
public:
    explicit PluginFactory(ComPtr<Steinberg::IPluginFactory> factory);

    FactoryInfo info() const;
    // Every class in factory order, each from the richest class-info
    // structure the factory answers (unicode, then version 2, then 1).
    // A class none of them describes is left out.
    std::vector<ClassInfo> classInfos() const;

    // A new instance of a class as interface T, owned by the caller; null
    // unless the factory answers kResultTrue with an object.
    template <class T>
    ComPtr<T> createInstance(const UID& classId) const {
        void* object = nullptr;
        if (factory_->createInstance(classId.data(), T::iid.toTUID(), &object) !=
                Steinberg::kResultTrue ||
            object == nullptr) {
            return {};
        }
        return ComPtr<T>::adopt(static_cast<T*>(object));
    }

    // Forwarded only when the factory is an IPluginFactory3.
    void setHostContext(Steinberg::FUnknown* context) const;

    const ComPtr<Steinberg::IPluginFactory>& get() const { return factory_; }

private:
    ComPtr<Steinberg::IPluginFactory> factory_;
};

}  // namespace vell::vst3

#pragma once

#include <pluginterfaces/base/funknown.h>

#include "core/com_ptr.h"

namespace vell::vst3 {

// The object's `Interface` face, with a reference of its own; null when the
// object is null or does not answer the interface.
template <class Interface, class T>
ComPtr<Interface> interfaceOf(T* object) {
    if (object == nullptr) return nullptr;
    void* found = nullptr;
    if (object->queryInterface(Interface::iid, &found) != Steinberg::kResultOk || found == nullptr) {
        return nullptr;
    }
    return ComPtr<Interface>::adopt(static_cast<Interface*>(found));
}

template <class Interface, class T>
ComPtr<Interface> interfaceOf(const ComPtr<T>& object) {
    return interfaceOf<Interface>(object.get());
}

}  // namespace vell::vst3

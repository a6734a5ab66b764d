#include "vst3/vst3_handler.h"

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

tresult PLUGIN_API Vst3Handler::beginEdit(ParamID) { return kResultOk; }

tresult PLUGIN_API Vst3Handler::performEdit(ParamID id, ParamValue value) {
    if (!isNormalizedValue(value)) return kInvalidArgument;
    {
        const std::lock_guard<std::mutex> lock(producerMutex);
        // Our own index: only producers write it, and they hold the lock.
        const std::size_t write = writeIndex.load(std::memory_order_relaxed);
        const std::size_t next = (write + 1) % kRingSlots;
        if (next == readIndex.load(std::memory_order_acquire)) return kResultFalse;
        edits[write] = Edit{value, id, 0};
        writeIndex.store(next, std::memory_order_release);
    }
    markDirty();
    return kResultOk;
}

tresult PLUGIN_API Vst3Handler::endEdit(ParamID) {
    markDirty();
    return kResultOk;
}

tresult PLUGIN_API Vst3Handler::restartComponent(int32 flags) {
    restartFlags.fetch_or(flags, std::memory_order_acq_rel);
    markDirty();
    return kResultOk;
}

tresult PLUGIN_API Vst3Handler::setDirty(TBool state) {
    if (state) markDirty();
    return kResultOk;
}

tresult PLUGIN_API Vst3Handler::requestOpenEditor(FIDString) {
    openEditorRequested.store(true, std::memory_order_release);
    return kResultOk;
}

tresult PLUGIN_API Vst3Handler::startGroupEdit() { return kResultOk; }

tresult PLUGIN_API Vst3Handler::finishGroupEdit() { return kResultOk; }

}  // namespace vell

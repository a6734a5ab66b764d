#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "vst3/hosting/funknown_impl.h"

namespace vell {

// The component handler a plug-in's edit controller reports to: user edits,
// dirtiness, restart requests and editor requests become atomic flags and a
// ring of edits that the processing side drains into the next block.
//
// Thread: any; the controller may call the handler from any thread. The edit ring has many
// possible producers (the plug-in's editor, the host's setParameter, a
// plug-in's own threads), serialised by a lock that only producers take, and
// one consumer (processing, or getState while nothing processes) that never
// locks: producers write a slot and publish writeIndex with a release store;
// the consumer reads both indices with acquire loads, copies the slots and
// publishes readIndex with a release store.
class Vst3Handler
    : public vst3::FUnknownImpl<Steinberg::Vst::IComponentHandler,
                                     Steinberg::Vst::IComponentHandler2> {
public:
    static constexpr std::size_t kRingSlots = 4096;

    // 16 bytes: the value first leaves no padding in a ring of 4096.
    struct Edit {
        Steinberg::Vst::ParamValue value = 0;
        Steinberg::Vst::ParamID id = 0;
        Steinberg::int32 sampleOffset = 0;
    };

    Vst3Handler() = default;

    // IComponentHandler.
    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    // kInvalidArgument unless 0 <= value <= 1; kResultFalse when 4095 edits
    // wait already (the edit is dropped).
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id,
                                              Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

    // IComponentHandler2.
    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString name) override;
    Steinberg::tresult PLUGIN_API startGroupEdit() override;
    Steinberg::tresult PLUGIN_API finishGroupEdit() override;

    // Consumer side, one thread at a time (Thread: audio, or control while
    // nothing processes): hands every waiting edit to `sink` in order and
    // frees their slots. Never locks or allocates.
    template <typename Sink>
    void drainEdits(Sink&& sink) {
        std::size_t read = readIndex.load(std::memory_order_acquire);
        const std::size_t write = writeIndex.load(std::memory_order_acquire);
        while (read != write) {
            sink(edits[read]);
            read = (read + 1) % kRingSlots;
        }
        readIndex.store(read, std::memory_order_release);
    }

    // Thread: any; reads atomics only.
    bool hasPendingEdits() const {
        return readIndex.load(std::memory_order_acquire) != writeIndex.load(std::memory_order_acquire);
    }
    bool isDirty() const { return dirty.load(std::memory_order_acquire); }
    void clearDirty() { dirty.store(false, std::memory_order_release); }
    // Returns the editor request and resets it in one step.
    bool takeOpenEditorRequest() { return openEditorRequested.exchange(false, std::memory_order_acq_rel); }
    bool hasRestartFlags() const { return restartFlags.load(std::memory_order_acquire) != 0; }
    Steinberg::int32 takeRestartFlags() { return restartFlags.exchange(0, std::memory_order_acq_rel); }

private:
    void markDirty() { dirty.store(true, std::memory_order_release); }

    std::atomic<bool> dirty{false};
    std::atomic<bool> openEditorRequested{false};
    std::atomic<Steinberg::int32> restartFlags{0};
    std::array<Edit, kRingSlots> edits{};
    std::atomic<std::size_t> readIndex{0};
    std::atomic<std::size_t> writeIndex{0};
    // Taken by producers only, so that two of them never claim the same slot.
    std::mutex producerMutex;
};

// The value rule shared by performEdit and setParameter: a finite number in
// 0 to 1 (negative zero included).
inline bool isNormalizedValue(double value) { return value >= 0.0 && value <= 1.0; }

}  // namespace vell

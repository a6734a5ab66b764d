#include <public.sdk/source/common/memorystream.h>

#include "vst3/vst3_instance.h"

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// The length field, the component part and the controller part together.
constexpr TSize kMaxStateBytes = 0x3FFFFFC;

// A stream that reads a copy of some bytes. Heap-allocated and reference
// counted, in case a plug-in keeps a reference past the call.
ComPtr<MemoryStream> readingStream(std::vector<std::uint8_t>& bytes) {
    return ComPtr<MemoryStream>::adopt(
        new MemoryStream(bytes.data(), static_cast<TSize>(bytes.size())));
}

}  // namespace

bool Vst3Instance::deliverPendingEdits(std::string& error) {
    // Without a processor the controller, which took every edit, is all there
    // is; an owner that processes live delivers them with its next block.
    if (!processor || processedLive || !handler->hasPendingEdits()) return true;
    if (lifecycle == InstanceLifecycle::processing) return processSilentBlock(error);
    // A stopped processor runs just long enough for one block, at the rate
    // and size it last ran with.
    std::string activationError;
    if (!activate(sampleRate, maxBlockSize > 0 ? maxBlockSize : kIdleActivationBlock, activationError)) {
        error = "pending edits could not reach the processor: " + activationError;
        return false;
    }
    const bool delivered = processSilentBlock(error);
    stopProcessing();
    return delivered;
}

bool Vst3Instance::processSilentBlock(std::string& error) {
    resetBlockObjects();
    drainEdits();
    // The block keeps the last block's process context: to the plug-in it is
    // one more frame at the same place.
    processData.numSamples = kEditDeliveryFrames;
    copyInputs(blockInputs, kEditDeliveryFrames);
    clearOutputBuses(kEditDeliveryFrames);
    if (processor->process(processData) != kResultOk) {
        error = "parameter flush failed";
        return false;
    }
    collectFeedback();
    return true;
}

// Not an overlap check here: the VST3 "Audio Processor Call Sequence" lists
// IComponent::getState (UI thread) in the activated and processing states as
// well, so a save may run while blocks are processed.
bool Vst3Instance::getState(std::vector<std::uint8_t>& blob, std::string& error) {
    // Edits the processor has not seen yet reach it first, so that the
    // component saves what the editor shows.
    if (!deliverPendingEdits(error)) return false;
    pushFeedback();

    const auto componentStream = ComPtr<MemoryStream>::adopt(new MemoryStream);
    if (component->getState(componentStream.get()) != kResultOk) {
        error = "IComponent::getState failed";
        return false;
    }
    const auto controllerStream = ComPtr<MemoryStream>::adopt(new MemoryStream);
    // A controller that saves nothing, or refuses, contributes no bytes.
    if (controller) controller->getState(controllerStream.get());

    const TSize componentSize = componentStream->getSize();
    const TSize controllerSize = controllerStream->getSize();
    if (componentSize < 0 || controllerSize < 0 || componentSize + controllerSize > kMaxStateBytes) {
        error = "plugin state exceeds 64 MiB";
        return false;
    }
    const auto componentBytes = static_cast<std::size_t>(componentSize);
    const auto controllerBytes = static_cast<std::size_t>(controllerSize);
    blob.clear();
    blob.reserve(4 + componentBytes + controllerBytes);
    for (int shift = 0; shift < 32; shift += 8) {
        blob.push_back(static_cast<std::uint8_t>(componentBytes >> shift));
    }
    const auto* componentData = reinterpret_cast<const std::uint8_t*>(componentStream->getData());
    const auto* controllerData = reinterpret_cast<const std::uint8_t*>(controllerStream->getData());
    if (componentBytes > 0) blob.insert(blob.end(), componentData, componentData + componentBytes);
    if (controllerBytes > 0) blob.insert(blob.end(), controllerData, controllerData + controllerBytes);
    handler->clearDirty();
    return true;
}

bool Vst3Instance::setState(const std::vector<std::uint8_t>& blob, std::string& error) {
    const debug::CallOverlap::Scope scope(callOverlap, debug::CallOverlap::Side::control, __func__);
    if (blob.size() < 4) {
        error = "state blob too short";
        return false;
    }
    std::size_t componentBytes = 0;
    for (std::size_t i = 0; i < 4; ++i) componentBytes |= static_cast<std::size_t>(blob[i]) << (8 * i);
    if (blob.size() - 4 < componentBytes) {
        error = "state blob is truncated";
        return false;
    }
    const auto componentEnd = blob.begin() + 4 + static_cast<std::ptrdiff_t>(componentBytes);
    std::vector<std::uint8_t> componentPart(blob.begin() + 4, componentEnd);
    std::vector<std::uint8_t> controllerPart(componentEnd, blob.end());

    if (component->setState(readingStream(componentPart).get()) != kResultOk) {
        error = "IComponent::setState failed";
        return false;
    }
    if (controller) {
        // The controller learns the component's state from the same bytes,
        // read from the start again.
        controller->setComponentState(readingStream(componentPart).get());
        if (!controllerPart.empty()) controller->setState(readingStream(controllerPart).get());
    }
    rebuildMidiMapping();
    prepareFeedback();
    return true;
}

}  // namespace vell

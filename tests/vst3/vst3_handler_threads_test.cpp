#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/com_ptr.h"
#include "vst3/vst3_handler.h"

namespace vell {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

TEST(Vst3Handler, AnswersBothHandlerInterfacesAndFUnknownOnly) {
    const auto handler = ComPtr<Vst3Handler>::adopt(new Vst3Handler);
    struct Case {
        const TUID& iid;
        tresult result;
    };
    const Case cases[] = {{IComponentHandler::iid, kResultOk},
                          {IComponentHandler2::iid, kResultOk},
                          {FUnknown::iid, kResultOk},
                          {IEditController::iid, kNoInterface}};
    for (const Case& c : cases) {
        void* object = &object;
        EXPECT_EQ(handler->queryInterface(c.iid, &object), c.result);
        EXPECT_EQ(object == nullptr, c.result != kResultOk);
        if (object != nullptr) static_cast<FUnknown*>(object)->release();
    }
    EXPECT_EQ(handler->queryInterface(IComponentHandler::iid, nullptr), kInvalidArgument);
}

// The plug-in's editor thread and the host's control thread push edits at
// the same time while the audio thread drains them: every accepted edit
// arrives exactly once, each producer's in the order it made them.
TEST(Vst3Handler, DeliversEditsFromConcurrentProducersExactlyOnceInOrder) {
    const auto handler = ComPtr<Vst3Handler>::adopt(new Vst3Handler);
    constexpr int kProducers = 3;
    constexpr int kEditsEach = 20000;
    std::atomic<int> producersDone{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEditsEach;) {
                // Values encode the sequence number; a full ring is retried.
                if (handler->performEdit(static_cast<ParamID>(p), (i + 1.0) / kEditsEach) == kResultOk) ++i;
            }
            producersDone.fetch_add(1, std::memory_order_release);
        });
    }
    std::vector<int> received(kProducers, 0);
    bool inOrder = true;
    auto drain = [&] {
        handler->drainEdits([&](const Vst3Handler::Edit& edit) {
            const int next = ++received.at(edit.id);
            inOrder = inOrder && edit.value == next / static_cast<double>(kEditsEach) && edit.sampleOffset == 0;
        });
    };
    while (producersDone.load(std::memory_order_acquire) < kProducers) drain();
    for (auto& producer : producers) producer.join();
    drain();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, std::vector<int>(kProducers, kEditsEach));
    EXPECT_FALSE(handler->hasPendingEdits());
    EXPECT_TRUE(handler->isDirty());
}

}  // namespace
}  // namespace vell

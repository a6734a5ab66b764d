#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <pluginterfaces/vst/ivstevents.h>

#include "vst3/hosting/event_list.h"
#include "vst3/hosting/funknown_impl.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Each thread writes its own slot before dropping its reference; the
// destructor, run by whichever thread drops the last one, reads them all.
class SharedList : public vst3::FUnknownImpl<IEventList> {
public:
    SharedList(std::vector<int>& written, std::atomic<int>& destroyedCount)
        : slots(written), destroyed(destroyedCount) {}
    ~SharedList() override {
        for (int& slot : slots) sum += slot;
        destroyed.fetch_add(sum, std::memory_order_relaxed);
    }

    int32 PLUGIN_API getEventCount() override { return 0; }
    tresult PLUGIN_API getEvent(int32, Event&) override { return kResultFalse; }
    tresult PLUGIN_API addEvent(Event&) override { return kResultFalse; }

private:
    std::vector<int>& slots;
    std::atomic<int>& destroyed;
    int sum = 0;
};

TEST(FUnknownImplThreads, LastReleaseOnAnyThreadDeletesOnceAndSeesEveryWrite) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        std::vector<int> slots(kThreads, 0);
        std::atomic<int> destroyed{0};
        auto* list = new SharedList(slots, destroyed);
        for (int i = 1; i < kThreads; ++i) list->addRef();  // one reference per thread
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([list, &slots, i] {
                for (int k = 0; k < 100; ++k) {
                    list->addRef();
                    list->release();
                }
                slots[static_cast<std::size_t>(i)] = 1;
                list->release();
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(destroyed.load(), kThreads);
    }
}

// Threads that retain and release a lent object while others release it too
// often: every extra release is counted once, and the owner's reference is
// all that is left at the end.
TEST(FUnknownImplThreads, OverReleasesOfALentObjectAreCountedExactlyUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    vst3::EventList list(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&list, i] {
            for (int k = 0; k < kRounds; ++k) {
                if (i % 2 == 0) {
                    list.addRef();
                    list.release();
                } else {
                    list.release();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(list.overReleases(), static_cast<uint32>(kThreads / 2 * kRounds));
    EXPECT_EQ(list.addRef(), 2u);
}

}  // namespace
}  // namespace vell::test

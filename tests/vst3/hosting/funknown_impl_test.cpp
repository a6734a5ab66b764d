/*
 * Exercises the shared reference counting and interface lookup in both ownership forms. A heap
 * object with two interfaces must delete itself on its final release, and a list owned as a member
 * must survive surplus releases and count them. The counts returned by addRef and release are
 * compared exactly, so each query that succeeds has to be included in the sums.
 */
#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include "vst3/hosting/event_list.h"
#include "vst3/hosting/funknown_impl.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Two interfaces, so that the pointer adjustment between them shows.
class TwoFaces : public vst3::FUnknownImpl<IConnectionPoint, IEventList> {
public:
    // The flag is written by the destructor, so it must outlive the object.
    explicit TwoFaces(bool& destroyed) : destroyedFlag(destroyed) {}
    ~TwoFaces() override { destroyedFlag = true; }

    tresult PLUGIN_API connect(IConnectionPoint*) override { return kResultTrue; }
    tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultTrue; }
    tresult PLUGIN_API notify(IMessage*) override { return kResultTrue; }
    // A distinctive value: getting 7 back proves the call went through the right interface's
    // table.
    int32 PLUGIN_API getEventCount() override { return 7; }
    tresult PLUGIN_API getEvent(int32, Event&) override { return kResultFalse; }
    tresult PLUGIN_API addEvent(Event&) override { return kResultFalse; }

private:
    bool& destroyedFlag;
};

TEST(FUnknownImpl, AnswersEachInterfaceAtItsOwnAddressAndCountsReferences) {
    bool destroyed = false;
    auto* object = new TwoFaces(destroyed);

    void* events = nullptr;
    ASSERT_EQ(object->queryInterface(IEventList::iid, &events), kResultOk);
    EXPECT_EQ(events, static_cast<IEventList*>(object));
    // The second base lies at another address, so returning the unadjusted object pointer would
    // send calls to the wrong interface.
    EXPECT_NE(events, static_cast<void*>(static_cast<IConnectionPoint*>(object)));
    EXPECT_EQ(static_cast<IEventList*>(events)->getEventCount(), 7);

    // FUnknown is always the same pointer, whichever face is asked.
    void* unknownA = nullptr;
    void* unknownB = nullptr;
    ASSERT_EQ(object->queryInterface(FUnknown::iid, &unknownA), kResultOk);
    ASSERT_EQ(static_cast<IEventList*>(events)->queryInterface(FUnknown::iid, &unknownB), kResultOk);
    EXPECT_EQ(unknownA, unknownB);

    // One reference from creation plus three from the queries.
    EXPECT_EQ(object->addRef(), 5u);
    // Four releases must return 4, 3, 2 and 1 with the object still alive; the fifth, after the
    // loop, returns 0 and destroys it.
    for (uint32 left = 4; left > 0; --left) {
        EXPECT_EQ(object->release(), left);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_EQ(object->release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(FUnknownImpl, RefusesUnknownInterfacesAndNullArguments) {
    bool destroyed = false;
    auto* object = new TwoFaces(destroyed);
    // Starts out non-null, so the check below proves that a refused query clears the result.
    void* result = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->queryInterface(IMessage::iid, &result), kNoInterface);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(object->queryInterface(IEventList::iid, nullptr), kInvalidArgument);
    // Neither refusal took a reference.
    EXPECT_EQ(object->release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(LentObject, CountsReferencesButNeverDropsTheOwnersOne) {
    // The list is a member of a stack object, so deleting it on a release would free memory that
    // was never allocated on its own.
    struct Owner {
        vst3::EventList list{1};
    } owner;
    IEventList* lent = &owner.list;
    void* queried = nullptr;
    ASSERT_EQ(lent->queryInterface(IEventList::iid, &queried), kResultOk);
    // The owner's reference, the query's and this one make 3.
    EXPECT_EQ(lent->addRef(), 3u);
    EXPECT_EQ(lent->release(), 2u);
    EXPECT_EQ(lent->release(), 1u);
    EXPECT_EQ(owner.list.overReleases(), 0u);
    // Releases past the owner's reference are counted and change nothing;
    // the member stays usable (and is not freed: AddressSanitizer would say).
    EXPECT_EQ(lent->release(), 1u);
    EXPECT_EQ(lent->release(), 1u);
    EXPECT_EQ(owner.list.overReleases(), 2u);
    // Going to 2 shows that the surplus releases left the count at 1.
    EXPECT_EQ(lent->addRef(), 2u);
    EXPECT_EQ(lent->getEventCount(), 0);
}

}  // namespace
}  // namespace vell::test

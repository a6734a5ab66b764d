#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include "core/com_ptr.h"
#include "vst3/hosting/funknown_impl.h"
#include "vst3/hosting/query_interface.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using vell::ComPtr;

// Reports its count through the last addRef or release, and its end.
class Counted : public vst3::FUnknownImpl<IEventList, IConnectionPoint> {
public:
    explicit Counted(bool& destroyed) : destroyedFlag(destroyed) {}
    ~Counted() override { destroyedFlag = true; }

    uint32 references() {
        addRef();
        return release();
    }

    int32 PLUGIN_API getEventCount() override { return 0; }
    tresult PLUGIN_API getEvent(int32, Event&) override { return kResultFalse; }
    tresult PLUGIN_API addEvent(Event&) override { return kResultFalse; }
    tresult PLUGIN_API connect(IConnectionPoint*) override { return kResultTrue; }
    tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultTrue; }
    tresult PLUGIN_API notify(IMessage*) override { return kResultTrue; }

private:
    bool& destroyedFlag;
};

// A raw pointer never becomes a ComPtr, nor a ComPtr a raw pointer, without
// saying so.
static_assert(!std::is_convertible_v<Counted*, ComPtr<Counted>>);
static_assert(!std::is_constructible_v<ComPtr<Counted>, Counted*>);
static_assert(!std::is_convertible_v<ComPtr<Counted>, Counted*>);
static_assert(!std::is_convertible_v<ComPtr<FUnknown>, ComPtr<Counted>>);
static_assert(std::is_convertible_v<ComPtr<Counted>, ComPtr<IEventList>>);

TEST(ComPtr, AdoptTakesTheCallersReferenceAndRetainAddsOne) {
    bool destroyed = false;
    auto* object = new Counted(destroyed);
    {
        const ComPtr<Counted> adopted = ComPtr<Counted>::adopt(object);
        EXPECT_EQ(object->references(), 1u);
        {
            const ComPtr<IEventList> retained = ComPtr<IEventList>::retain(object);
            EXPECT_EQ(object->references(), 2u);
            ComPtr<IEventList> copy = retained;
            EXPECT_EQ(object->references(), 3u);
            ComPtr<IEventList> moved = std::move(copy);
            EXPECT_EQ(object->references(), 3u);
            EXPECT_FALSE(copy);
            moved.reset();
            EXPECT_EQ(object->references(), 2u);
        }
        EXPECT_EQ(object->references(), 1u);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(ComPtr, InterfaceOfAddsAReferenceOrGivesNull) {
    bool destroyed = false;
    const auto object = ComPtr<Counted>::adopt(new Counted(destroyed));
    {
        const ComPtr<IConnectionPoint> point = vst3::interfaceOf<IConnectionPoint>(object);
        ASSERT_TRUE(point);
        EXPECT_EQ(point.get(), static_cast<IConnectionPoint*>(object.get()));
        EXPECT_EQ(object->references(), 2u);
        EXPECT_FALSE(vst3::interfaceOf<IMessage>(object));
        EXPECT_FALSE(vst3::interfaceOf<IMessage>(static_cast<IEventList*>(nullptr)));
        EXPECT_EQ(object->references(), 2u);
    }
    EXPECT_EQ(object->references(), 1u);
}

TEST(ComPtr, AssignmentReleasesTheOldObjectAndDetachHandsTheReferenceOver) {
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    auto pointer = ComPtr<Counted>::adopt(new Counted(firstDestroyed));
    pointer = ComPtr<Counted>::adopt(new Counted(secondDestroyed));
    EXPECT_TRUE(firstDestroyed);
    const ComPtr<Counted>& alias = pointer;
    pointer = alias;
    EXPECT_FALSE(secondDestroyed);
    Counted* raw = pointer.detach();
    EXPECT_FALSE(pointer);
    EXPECT_FALSE(secondDestroyed);
    EXPECT_EQ(raw->release(), 0u);
    EXPECT_TRUE(secondDestroyed);
}

}  // namespace
}  // namespace vell::test

/*
 * Checks a fixed-capacity event list through its return codes: each test fills a list with note-on
 * events told apart by sampleOffset, then reads count, content or bounds back. Adding past the
 * capacity must fail without disturbing what is already stored.
 */
#include <gtest/gtest.h>

#include "vst3/hosting/event_list.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

Event noteOn(int32 offset) {
    Event e{};
    e.type = Event::kNoteOnEvent;
    e.sampleOffset = offset;
    e.noteOn.pitch = 60;
    return e;
}

TEST(EventList, RefusesEventsBeyondItsCapacityAndKeepsTheFirstOnes) {
    vst3::EventList list(2);
    for (int32 offset : {1, 2}) {
        Event e = noteOn(offset);
        EXPECT_EQ(list.addEvent(e), kResultTrue);
    }
    Event third = noteOn(3);
    EXPECT_EQ(list.addEvent(third), kResultFalse);
    EXPECT_EQ(list.getEventCount(), 2);

    Event out{};
    // Index 1 holds offset 2, so the refused third event overwrote nothing.
    ASSERT_EQ(list.getEvent(1, out), kResultOk);
    EXPECT_EQ(out.sampleOffset, 2);
    EXPECT_EQ(out.noteOn.pitch, 60);

    list.clear();
    EXPECT_EQ(list.getEventCount(), 0);
    EXPECT_EQ(list.addEvent(third), kResultTrue);
}

TEST(EventList, GetEventChecksBothBounds) {
    vst3::EventList list(4);
    Event e = noteOn(0);
    list.addEvent(e);
    Event out{};
    EXPECT_EQ(list.getEvent(-1, out), kInvalidArgument);
    EXPECT_EQ(list.getEvent(1, out), kInvalidArgument);  // within capacity, beyond the fill
    EXPECT_EQ(list.getEvent(0, out), kResultOk);
}

TEST(EventList, SetMaxSizeDropsTheContent) {
    vst3::EventList list(1);
    Event e = noteOn(0);
    list.addEvent(e);
    // Growing from 1 to 8192 still empties the list, so a resize must come before filling.
    list.setMaxSize(8192);
    EXPECT_EQ(list.getMaxSize(), 8192);
    EXPECT_EQ(list.getEventCount(), 0);
    // With capacity 0 even the first add is refused.
    list.setMaxSize(0);
    EXPECT_EQ(list.addEvent(e), kResultFalse);
}

}  // namespace
}  // namespace vell::test

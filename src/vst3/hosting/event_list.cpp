/*
 * Keeps events in one array allocated up front, where count marks how many leading slots are
 * valid; adding and clearing only move that mark.
 */
#include "vst3/hosting/event_list.h"

#include <algorithm>

namespace vell::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

EventList::EventList(int32 maxSize) { setMaxSize(maxSize); }

void EventList::setMaxSize(int32 maxSize) {
    capacity = std::max<int32>(maxSize, 0);
    // The slots are left unwritten here, so getEvent's check against count is what keeps them from
    // being read.
    events = std::make_unique_for_overwrite<Event[]>(static_cast<std::size_t>(capacity));
    count = 0;
}

void EventList::prefault() {
    std::fill_n(events.get(), capacity, Event{});
    count = 0;
}

tresult PLUGIN_API EventList::getEvent(int32 index, Event& e) {
    if (index < 0 || index >= count) return kInvalidArgument;
    e = events[static_cast<std::size_t>(index)];
    return kResultOk;
}

tresult PLUGIN_API EventList::addEvent(Event& e) {
    if (count >= capacity) return kResultFalse;
    events[static_cast<std::size_t>(count++)] = e;
    return kResultTrue;
}

}  // namespace vell::vst3

#pragma once

#include <vector>

#include <pluginterfaces/vst/ivstevents.h>

#include "vst3/hosting/funknown_impl.h"

namespace Steinberg::Vst {

// An event list of fixed capacity: adding to a full list is refused, never
// grown, so the audio thread can fill and clear it without allocating.
class EventList : public FUnknownImpl<IEventList> {
public:
    explicit EventList(int32 maxSize = 50);

    // Control thread: reallocates and drops every event held.
    void setMaxSize(int32 maxSize);
    int32 getMaxSize() const { return static_cast<int32>(events.size()); }
    // Audio thread; never blocks.
    void clear() { count = 0; }

    // The interface, called by the host and the plug-in on the audio
    // thread; none of them allocates or blocks.
    int32 PLUGIN_API getEventCount() override { return count; }
    // kInvalidArgument for an index outside 0 <= index < count.
    tresult PLUGIN_API getEvent(int32 index, Event& e) override;
    // kResultFalse when the list is full.
    tresult PLUGIN_API addEvent(Event& e) override;

private:
    std::vector<Event> events;
    int32 count = 0;
};

}  // namespace Steinberg::Vst

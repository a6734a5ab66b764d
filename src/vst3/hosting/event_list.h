#pragma once

#include <memory>

#include <pluginterfaces/vst/ivstevents.h>

#include "vst3/hosting/funknown_impl.h"

namespace vell::vst3 {

// An event list of fixed capacity: adding to a full list is refused, never
// grown, so the audio thread can fill and clear it without allocating. The
// host owns it and lends it to the plug-in for each process call.
class EventList : public LentObject<Steinberg::Vst::IEventList> {
public:
    explicit EventList(Steinberg::int32 maxSize = 50);

    // Thread: control. Reallocates and drops every event held. The room is
    // reserved, not written: a list that stays empty, as an effect's does in
    // a render, costs no memory of its own.
    void setMaxSize(Steinberg::int32 maxSize);
    Steinberg::int32 getMaxSize() const { return capacity; }
    // Thread: control. Writes the whole room once, so that an audio thread
    // filling it later takes no page fault; drops every event held.
    void prefault();
    // Thread: audio; never blocks.
    void clear() { count = 0; }

    // The interface, called by the host and the plug-in. Thread: audio;
    // none of them allocates or blocks.
    Steinberg::int32 PLUGIN_API getEventCount() override { return count; }
    // kInvalidArgument for an index outside 0 <= index < count.
    Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e) override;
    // kResultFalse when the list is full.
    Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;

private:
    std::unique_ptr<Steinberg::Vst::Event[]> events;
    Steinberg::int32 capacity = 0;
    Steinberg::int32 count = 0;
};

}  // namespace vell::vst3

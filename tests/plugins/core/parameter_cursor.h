// Steps through one input parameter queue frame by frame: the value changes
// at each point's offset and holds until the next point.
#pragma once

#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace vell::testplugins {

class ParameterCursor {
public:
    // audio thread; `queue` may be null (the value then stays `value`)
    ParameterCursor(Steinberg::Vst::IParamValueQueue* points, double value)
        : queue(points), count(points != nullptr ? points->getPointCount() : 0), current(value) {
        load();
    }

    double at(Steinberg::int32 frame) {
        while (next < count && nextOffset <= frame) {
            current = nextValue;
            ++next;
            load();
        }
        return current;
    }

private:
    void load() {
        if (next < count && queue->getPoint(next, nextOffset, nextValue) != Steinberg::kResultOk)
            next = count;
    }

    Steinberg::Vst::IParamValueQueue* queue;
    Steinberg::int32 count;
    Steinberg::int32 next = 0;
    Steinberg::int32 nextOffset = 0;
    double nextValue = 0;
    double current;
};

}  // namespace vell::testplugins

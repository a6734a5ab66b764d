// What a test processor received, kept in storage of fixed capacity so that
// recording never allocates while processing. The layout of the records is
// shared with the host-side tests (test_plugins.h).
#pragma once

#include <string>
#include <vector>

#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "test_plugins.h"

namespace vell::testplugins {

class CallRecorder {
public:
    bool enabled() const { return recording; }

    // Control thread. The first enabling allocates the storage, which stays
    // when recording is switched off again.
    void setEnabled(bool enabled);

    // Forgets everything recorded so far; the storage stays.
    void clear();

    // Control thread; the host never calls these while processing.
    void recordSetup(const Steinberg::Vst::ProcessSetup& setup);
    void recordLifecycle(Lifecycle call, int a, int b = 0, int c = 0, int d = 0);

    // Audio thread; never allocates. A block that does not fit is dropped
    // together with its events and points.
    void beginBlock(const Steinberg::Vst::ProcessData& data);
    void recordEvent(const Steinberg::Vst::Event& event);
    void recordPoint(Steinberg::Vst::ParamID id, int queueIndex, int sampleOffset, double value);
    void endBlock();

    // The header and the arrays as test_plugins.h describes them.
    void appendTo(std::string& out) const;

private:
    RecordingHeader header{};
    std::vector<RecordedLifecycle> lifecycle;
    std::vector<RecordedBlock> blocks;
    std::vector<RecordedEvent> events;
    std::vector<RecordedPoint> points;
    RecordedBlock* current = nullptr;
    bool recording = false;
};

}  // namespace vell::testplugins

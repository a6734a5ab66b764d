/*
 * Fills fixed-capacity arrays with the lifecycle calls, process blocks, events and parameter
 * points a plug-in receives, then serializes them as raw bytes. The counts in the header double as
 * write positions, so clearing resets them and leaves the arrays alone. Each block needs
 * beginBlock, then its events and points, then endBlock; the pointer to the open block links these
 * calls, and events or points arriving without one are ignored. Once an array is full, further
 * entries are counted as dropped instead of stored.
 */
#include "core/call_recorder.h"

#include <cstring>

#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

namespace vell::testplugins {

using namespace Steinberg;
using namespace Steinberg::Vst;

void CallRecorder::setEnabled(bool enabled) {
    recording = enabled;
    // Non-empty blocks mean that an earlier enabling sized the storage, so switching recording off
    // and on again continues the same recording.
    if (!enabled || !blocks.empty()) return;
    lifecycle.resize(kMaxRecordedLifecycle);
    blocks.resize(kMaxRecordedBlocks);
    events.resize(kMaxRecordedEvents);
    points.resize(kMaxRecordedPoints);
    // Stamps magic and version into the header. A setup recorded before this first enabling
    // survives, because clear carries its four fields over.
    clear();
}

void CallRecorder::clear() {
    int32 processMode = header.processMode;
    int32 sampleSize = header.symbolicSampleSize;
    double sampleRate = header.sampleRate;
    int32 maxSamples = header.maxSamplesPerBlock;
    header = RecordingHeader{};
    std::memcpy(header.magic, kRecordingMagic, sizeof header.magic);
    header.version = kRecordingVersion;
    // The processing setup outlives a new recording: it describes how the
    // plug-in is prepared, not what it was sent.
    header.processMode = processMode;
    header.symbolicSampleSize = sampleSize;
    header.sampleRate = sampleRate;
    header.maxSamplesPerBlock = maxSamples;
    // Abandons a block that is still open, so a later endBlock cannot raise the fresh blockCount.
    current = nullptr;
}

void CallRecorder::recordSetup(const ProcessSetup& setup) {
    // Stored even while recording is off, so that a recording enabled later still shows the
    // current setup; just the lifecycle entry below depends on recording.
    header.processMode = setup.processMode;
    header.symbolicSampleSize = setup.symbolicSampleSize;
    header.sampleRate = setup.sampleRate;
    header.maxSamplesPerBlock = setup.maxSamplesPerBlock;
    recordLifecycle(Lifecycle::kSetupProcessing, setup.processMode, setup.symbolicSampleSize,
                    setup.maxSamplesPerBlock);
}

void CallRecorder::recordLifecycle(Lifecycle call, int a, int b, int c, int d) {
    if (!enabled()) return;
    if (header.lifecycleCount == lifecycle.size()) {
        ++header.droppedLifecycle;
        return;
    }
    lifecycle[header.lifecycleCount++] = RecordedLifecycle{call, a, b, c, d};
}

void CallRecorder::beginBlock(const ProcessData& data) {
    // Reset before the early returns: when recording is off or the blocks are full, no block is
    // open, and the events and points that follow are skipped without raising their dropped
    // counters.
    current = nullptr;
    if (!enabled()) return;
    ++header.processCalls;
    if (header.blockCount == blocks.size()) {
        ++header.droppedBlocks;
        return;
    }
    RecordedBlock& block = blocks[header.blockCount];
    // The slot may still hold data from before a clear, which does not wipe the arrays.
    block = RecordedBlock{};
    block.numSamples = data.numSamples;
    block.processMode = data.processMode;
    block.symbolicSampleSize = data.symbolicSampleSize;
    block.numInputs = data.numInputs;
    block.numOutputs = data.numOutputs;
    // All blocks share one event array and one point array, and each block owns a range in them.
    // If 5 events are stored when a block begins and it records 3, its firstEvent is 5 and its
    // events are entries 5 to 7.
    block.firstEvent = header.eventCount;
    block.firstPoint = header.pointCount;
    block.floatControl = floatControlBits();
    if (data.inputParameterChanges != nullptr)
        block.parameterQueues = static_cast<uint32>(data.inputParameterChanges->getParameterCount());
    if (const ProcessContext* context = data.processContext) {
        block.hasContext = 1;
        block.state = context->state;
        block.timeSigNumerator = context->timeSigNumerator;
        block.timeSigDenominator = context->timeSigDenominator;
        block.projectTimeSamples = context->projectTimeSamples;
        block.continuousTimeSamples = context->continousTimeSamples;
        block.sampleRate = context->sampleRate;
        block.projectTimeMusic = context->projectTimeMusic;
        block.barPositionMusic = context->barPositionMusic;
        block.cycleStartMusic = context->cycleStartMusic;
        block.cycleEndMusic = context->cycleEndMusic;
        block.tempo = context->tempo;
    }
    current = &block;
}

void CallRecorder::recordEvent(const Event& event) {
    if (current == nullptr) return;
    if (header.eventCount == events.size()) {
        ++header.droppedEvents;
        return;
    }
    RecordedEvent record{};
    record.ppqPosition = event.ppqPosition;
    // Still the index of the open block, as blockCount is raised in endBlock.
    record.block = header.blockCount;
    record.busIndex = event.busIndex;
    record.sampleOffset = event.sampleOffset;
    record.flags = event.flags;
    record.type = event.type;
    // These stay at -1 for types that carry no note, such as data events, because 0 is a valid
    // channel and pitch.
    record.channel = -1;
    record.pitch = -1;
    record.noteId = -1;
    switch (event.type) {
        case Event::kNoteOnEvent:
            record.channel = event.noteOn.channel;
            record.pitch = event.noteOn.pitch;
            record.velocity = event.noteOn.velocity;
            record.tuning = event.noteOn.tuning;
            record.noteId = event.noteOn.noteId;
            record.length = event.noteOn.length;
            break;
        case Event::kNoteOffEvent:
            record.channel = event.noteOff.channel;
            record.pitch = event.noteOff.pitch;
            record.velocity = event.noteOff.velocity;
            record.tuning = event.noteOff.tuning;
            record.noteId = event.noteOff.noteId;
            break;
        case Event::kPolyPressureEvent:
            record.channel = event.polyPressure.channel;
            record.pitch = event.polyPressure.pitch;
            record.velocity = event.polyPressure.pressure;
            record.noteId = event.polyPressure.noteId;
            break;
        case Event::kDataEvent:
            // Keeps the size but not the bytes, which the event merely points to.
            record.dataSize = event.data.size;
            break;
        default:
            break;
    }
    events[header.eventCount++] = record;
    ++current->eventCount;
}

void CallRecorder::recordPoint(ParamID id, int queueIndex, int sampleOffset, double value) {
    if (current == nullptr) return;
    if (header.pointCount == points.size()) {
        ++header.droppedPoints;
        return;
    }
    points[header.pointCount++] = RecordedPoint{header.blockCount, id, sampleOffset, queueIndex, value};
    ++current->pointCount;
}

void CallRecorder::endBlock() {
    if (current == nullptr) return;
    // Commits the block. Until this step its slot lies outside the range appendTo writes, and the
    // next beginBlock would reuse it.
    ++header.blockCount;
    current = nullptr;
}

namespace {
template <typename T>
void appendArray(std::string& out, const std::vector<T>& items, uint32 count) {
    // Writes the used entries, not the whole capacity. The raw copy requires T to be trivially
    // copyable.
    out.append(reinterpret_cast<const char*>(items.data()), sizeof(T) * count);
}
}  // namespace

void CallRecorder::appendTo(std::string& out) const {
    // Nothing separates the arrays that follow, so a reader needs the counts in this header to
    // find where each one starts.
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    appendArray(out, lifecycle, header.lifecycleCount);
    appendArray(out, blocks, header.blockCount);
    appendArray(out, events, header.eventCount);
    appendArray(out, points, header.pointCount);
}

}  // namespace vell::testplugins

#pragma once

// The session engine's records: one Session per process and its named plug-in
// slots. Only the session's own sources (src/session/*.cpp), its tests'
// benchmarks and runSessionMode see these types; the rest of the program
// reaches the session through runSessionMode alone.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_output.h"
#include "audio/pcm_pipe.h"
#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "platform/editor_window.h"
#include "core/midi_message.h"
#include "plugin/plugin_instance.h"
#include "protocol/protocol_writer.h"
#include "session/dsp_meter.h"
#include "session/plugin_call_guard.h"

namespace vell {

// The host clock: the monotonic steady clock in milliseconds.
double hostClockMs();

// One loaded plug-in with its editor window and its MIDI queues. Moved, never
// copied. Members are declared so that the window goes before the plug-in
// whose view it holds.
struct Slot {
    static constexpr std::int64_t kQueueCapacity = 8192;  // a power of two: ring indices wrap by mask

    struct ScheduledMidi {
        MidiMessage message;
        double dueMs = 0;  // host clock
    };

    // Per MIDI channel: 128 note flags, then the sustain flag.
    static constexpr std::size_t kSustainFlag = 128;
    using NoteTable = std::array<std::array<std::uint8_t, kSustainFlag + 1>, 16>;

    Slot() = default;
    // A slot for a new plug-in: both MIDI queues get their full capacity here,
    // so the audio thread never grows them.
    explicit Slot(std::unique_ptr<PluginInstance> plugin);

    // Control thread, under the session lock. Inserts one message into
    // `scheduled` behind every entry due at or before it (equal due times
    // keep arrival order). The caller has checked that there is room.
    void schedule(const MidiMessage& message, double dueMs);
    void clearScheduled();
    // The ring position of the index-th live entry of `scheduled`.
    std::size_t ringIndex(std::int64_t index) const {
        return static_cast<std::size_t>((scheduledHead + index) & (kQueueCapacity - 1));
    }

    // Audio thread, under the session lock; never allocates.
    // Keeps the note table in step with a message the plug-in is handed.
    void applyToNoteTable(const MidiMessage& message);
    // Whether the slot has MIDI waiting, notes or a pedal held, or work that
    // only processing delivers.
    bool busy() const;

    std::unique_ptr<PluginInstance> instance;
    std::unique_ptr<EditorWindow> editor;
    std::int64_t editorToken = 0;
    std::vector<ScheduledMidi> scheduled;  // ring of kQueueCapacity entries, sorted by due time
    std::int64_t scheduledHead = 0;
    std::int64_t scheduledCount = 0;
    NoteTable noteTable{};
    std::int32_t soundingNotes = 0;
    std::int32_t sustainedChannels = 0;
    std::vector<MidiMessage> immediate;  // capacity kQueueCapacity; delivered whole with the next block
};

// The session engine: plug-in slots, the live graph, the transport and the
// clock, answering requests on one thread and rendering on the device's.
//
// Threads: `handle` and everything it calls run on one thread at a time (the
// main thread). `render` runs on the audio device's thread and only ever
// try-locks `mutex`. The PCM pipe's reader thread touches only `pcm`.
// `mutex` guards `slots`, `graph`, `graphJson`, the sleep accounting and the
// transport fields; the atomics below cross threads without it.
class Session {
public:
    static constexpr int kMaxBlock = 2048;            // the largest block plug-ins and graphs are prepared for
    static constexpr double kDefaultRate = 48000;     // used while no device runs
    static constexpr int kDeviceBufferFrames = 256;   // asked of the device
    static constexpr std::size_t kMaxClockOffsets = 5;

    explicit Session(ProtocolWriter& protocolWriter);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Request thread. Answers one request object with exactly one line
    // (except the fire-and-forget MIDI requests without an id).
    void handle(const nlohmann::json& request);
    // Stops audio and the pipe, closes every window and releases every
    // plug-in. Request thread, at the end of the session.
    void shutdownAll();
    // Request thread, without the lock. Opens the device with `render` as its
    // renderer; writes the "audio" event on success.
    bool startAudio(std::string* error);
    // Control thread, before requests are read. Starts the PCM reader on fd.
    void startPcm(int fd);
    // Request thread. Logs, once, that the parent left the PCM descriptor closed.
    void notePcmUnavailable();
    // Whether a plug-in call was given up on: the process must then end
    // without unloading modules whose code a thread may still run.
    bool pluginHung() const { return calls.anyHung(); }

    // Audio thread; never blocks, allocates or logs. Renders `frames`
    // interleaved frames of `output.channels` channels into a zeroed buffer.
    void render(float* out, int frames);

private:
    // request_dispatch.cpp
    void dispatch(std::int64_t id, const nlohmann::json& request);
    void hello(std::int64_t id);
    void engine(std::int64_t id, const nlohmann::json& request);
    void setGraph(std::int64_t id, const nlohmann::json& payload);
    void setAudioActive(std::int64_t id, const nlohmann::json& payload);
    void poll(std::int64_t id);
    void slotAction(std::int64_t id, const std::string& action, const nlohmann::json& payload);
    // Under the lock: one parameter's normalised value to the plug-in's text or back.
    void convertParameter(std::int64_t id, const PluginInstance& instance, const nlohmann::json& payload);
    void shutdown(std::int64_t id);

    // plugin_slots.cpp
    bool readSlotName(std::int64_t id, const nlohmann::json& object, std::string& name);
    Slot* findSlot(std::int64_t id, const nlohmann::json& object);
    void load(std::int64_t id, const nlohmann::json& request);
    void getState(std::int64_t id, const nlohmann::json& request);
    void setState(std::int64_t id, const nlohmann::json& request);
    void unload(std::int64_t id, const nlohmann::json& request);
    // Runs `call` on the plug-in of slot `name` under the watchdog. The
    // call's result, with an exception's text in `error`; nothing when it
    // hung, after the "pluginHung" event and the failure answer for `id`.
    std::optional<bool> guardedCall(std::int64_t id, const std::string& name, const char* callName,
                                    PluginCallGuard::Call call, std::string& error);
    // Records a hung call of slot `name`, writes the "pluginHung" event and
    // the log line; returns the event's message.
    std::string reportHung(const std::string& name, const char* callName);
    // Under the lock: takes a slot whose plug-in hung out of the session and
    // leaks its plug-in and window, which a running call may still use.
    void abandonSlot(const std::string& name);
    void publishEditorActivity();
    // The rate plug-ins are activated at: the device's while it runs.
    double activationRate() const;
    // Under the lock: the graph wakes after every change of what it plays.
    void resetSleepAccounting();

    // editor_requests.cpp
    void openEditor(std::int64_t id, const nlohmann::json& request);
    void closeEditor(std::int64_t id, const nlohmann::json& request);
    void editorClosedByUser(const std::string& name, std::int64_t token);
    void cleanUpClosedEditor(const std::string& name, std::int64_t token);

    // live_audio.cpp
    // Audio thread: the body of `render`; false when a request held the
    // session and the buffer stayed silent.
    bool renderBlocks(float* out, int frames);
    std::unique_ptr<AudioGraph> prepareGraph(nlohmann::json description, std::string& error,
                                             const std::map<std::string, PluginInstance*>* plugins);
    bool rebuildGraph(std::string& error);
    // Audio thread, under the lock: hands every played slot's due MIDI to its
    // graph node for the block [blockStartMs, blockEndMs) of `frames` frames.
    void handOffMidi(double blockStartMs, double blockEndMs, int frames);

    // clock_transport.cpp
    void clock(std::int64_t id, const nlohmann::json& request);
    void transport(std::int64_t id, const nlohmann::json& request);

    // live_midi.cpp
    void midi(std::int64_t id, const nlohmann::json& request);
    void midiNow(std::int64_t id, const nlohmann::json& request);
    void cancel(std::int64_t id, const nlohmann::json& request);
    // The success line of a fire-and-forget request: only for a real id.
    void acknowledge(std::int64_t id);

    ProtocolWriter* writer;
    PluginCallGuard calls{pluginCallTimeout()};
    // Slots whose plug-in hung, with the call: request thread only.
    std::map<std::string, std::string> hungSlots;
    AudioOutput output;
    bool asleep = false;
    std::int64_t framesSinceReset = 0;
    std::int64_t silentFrames = 0;
    std::atomic<bool> sleeping{false};        // audio thread stores (release), poll loads (acquire)
    std::atomic<bool> editorsOpen{false};     // request thread stores (release), audio thread loads (acquire)
    std::atomic<std::int64_t> processedBlocks{0};  // audio thread adds (relaxed), poll loads (relaxed)
    std::int64_t editorSerial = 0;
    std::map<std::string, Slot> slots;
    std::mutex mutex;
    std::deque<double> clockOffsets;          // request thread only
    std::atomic<double> clockOffsetMs{0};     // clock stores (release); midi and audio load (acquire)
    TransportTimeline timeline;
    // Audio thread adds (release); the request thread loads (acquire).
    std::atomic<std::int64_t> renderedFrames{0};
    std::int64_t syncFrames = 0;
    double syncHostMs = 0;
    double positionSeconds = 0;
    double audibleSeconds = 0;
    double audibleHostMs = 0;
    std::atomic<bool> transportPlaying{false};  // transport stores (release); others load (acquire)
    std::unique_ptr<AudioGraph> graph;
    nlohmann::json graphJson;
    PcmPipe pcm;
    std::string pcmClosedNotice;              // request thread; empty once logged or when the pipe is open
    std::atomic<bool> processFailed{false};   // audio thread sets (release); poll exchanges (acq_rel)
    DspMeter meter;                           // audio thread records each buffer; poll takes
};

}  // namespace vell

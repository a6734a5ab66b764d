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
#include "session/live_plugin.h"
#include "session/plugin_call_guard.h"
#include "session/spsc_ring.h"

namespace vell {

// The host clock: the monotonic steady clock in milliseconds.
double hostClockMs();

// A message of a slot's timed MIDI queue.
struct ScheduledMidi {
    MidiMessage message;
    double dueMs = 0;          // host clock
    std::uint64_t serial = 0;  // the slot's count of scheduled messages before it
};

// What the audio thread plays of one slot: the node's plug-in and the MIDI
// queues. On the heap at a fixed address, freed by the control thread only
// once no published rig points at it.
//
// Requests hand MIDI over through the two incoming rings; the consumer
// moves timed messages into its own ring sorted by due time and reports
// what it consumed through the done counters, from which the control side
// knows the room left. A cancel publishes a serial: every timed message
// numbered below it is dropped wherever it waits. The consumer is the audio
// thread, which claims the consumer side of every slot (Session::midiClaim)
// for each callback; while no device runs, a cancel claims it on the
// control thread to free the room at once. Neither side ever waits for the
// claim: the audio thread leaves the MIDI it could not claim for its next
// callback.
struct alignas(64) LiveSlot {
    static constexpr std::int64_t kQueueCapacity = 8192;  // a power of two: ring indices wrap by mask

    // Per MIDI channel: 128 note flags, then the sustain flag.
    static constexpr std::size_t kSustainFlag = 128;
    using NoteTable = std::array<std::array<std::uint8_t, kSustainFlag + 1>, 16>;

    // Every queue gets its full capacity here, so the audio thread never grows one.
    explicit LiveSlot(PluginInstance& instance);

    // Control thread. How many timed or immediate messages wait, consumed or not.
    std::int64_t pendingScheduled() const {
        return static_cast<std::int64_t>(sentScheduled - doneScheduled.load(std::memory_order_acquire));
    }
    std::int64_t pendingImmediate() const {
        return static_cast<std::int64_t>(sentImmediate - doneImmediate.load(std::memory_order_acquire));
    }

    // Consumer, under the claim; never allocates. Moves the incoming timed
    // messages into the sorted ring, after dropping what a cancel covers.
    void takeScheduled();
    // The ring position of the index-th live entry of `scheduled`.
    std::size_t ringIndex(std::int64_t index) const {
        return static_cast<std::size_t>((scheduledHead + index) & (kQueueCapacity - 1));
    }
    // Keeps the note table in step with a message the plug-in is handed.
    void applyToNoteTable(const MidiMessage& message);
    // Whether the slot has MIDI waiting, notes or a pedal held, or work that
    // only processing delivers.
    bool busy() const;

    // Laid out for the callback: every block reads the first cache line of
    // a played slot (the plug-in's handshake, with the consumer's counts);
    // the next two (the cancel and the rings' indices) only while MIDI
    // comes in or the engine may fall asleep.
    LivePlugin plugin;

    // Consumer side, under the claim.
    std::int64_t scheduledCount = 0;
    std::int32_t soundingNotes = 0;
    std::int32_t sustainedChannels = 0;
    std::int64_t scheduledHead = 0;
    std::uint64_t cancelSeen = 0;

    // Control thread to audio thread.
    std::atomic<std::uint64_t> cancelledBelow{0};  // control stores (release), audio loads (acquire)
    SpscRing<ScheduledMidi> incomingScheduled{static_cast<std::size_t>(kQueueCapacity)};
    SpscRing<MidiMessage> incomingImmediate{static_cast<std::size_t>(kQueueCapacity)};
    std::atomic<std::uint64_t> doneScheduled{0};   // audio stores (release), control loads (acquire)
    std::atomic<std::uint64_t> doneImmediate{0};
    // Control thread only: messages handed over so far.
    std::uint64_t sentScheduled = 0;
    std::uint64_t sentImmediate = 0;

    // Consumer side, under the claim, read only while MIDI flows.
    std::vector<ScheduledMidi> scheduled;  // ring of kQueueCapacity entries, sorted by due time
    NoteTable noteTable{};

private:
    // Inserts one message behind every entry due at or before it (equal due
    // times keep arrival order). The control side has checked the room.
    void schedule(const ScheduledMidi& entry);
};

// One loaded plug-in with its editor window and what the audio thread plays
// of it. Moved, never copied. Members are declared so that the window goes
// before the plug-in whose view it holds, and the live part before the
// plug-in it calls.
struct Slot {
    Slot() = default;
    explicit Slot(std::unique_ptr<PluginInstance> plugin);

    std::unique_ptr<PluginInstance> instance;
    std::unique_ptr<LiveSlot> live;
    std::unique_ptr<EditorWindow> editor;
    std::int64_t editorToken = 0;
};

// What the audio thread plays: the graph and every slot's live part, with
// the graph's MIDI input for each slot it plays. Published whole by the
// control thread; read-only for the audio thread, which only processes it.
struct LiveRig {
    struct Played {
        LiveSlot* slot = nullptr;
        std::vector<MidiMessage>* midi = nullptr;  // null when the graph does not play the slot
    };
    std::unique_ptr<AudioGraph> graph;
    std::vector<Played> slots;
    std::uint64_t serial = 0;  // counts the rigs published
};

// The transport as the audio thread follows it: the timeline and the point
// of the sample clock it was configured at. Published whole, like the rig.
struct LiveTransport {
    TransportTimeline timeline;
    double syncHostMs = 0;
    std::int64_t syncFrames = 0;
    std::uint64_t serial = 0;  // counts transport requests
};

// Where the output stands, as the audio thread last rendered it: one
// writer (the audio thread), readers on the request thread, under a
// sequence number that is odd while the writer is inside. All sequentially
// consistent, as in DspMeter.
class PlayPosition {
public:
    struct Value {
        std::uint64_t transportSerial = 0;  // the transport this was rendered from
        double positionSeconds = 0;
        double audibleSeconds = 0;
        double audibleHostMs = 0;
    };
    // Audio thread; wait-free.
    void write(const Value& value);
    // Request thread; retries while a write is under way.
    Value read() const;

private:
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> transportSerial_{0};
    std::atomic<double> positionSeconds_{0};
    std::atomic<double> audibleSeconds_{0};
    std::atomic<double> audibleHostMs_{0};
};

// The session engine: plug-in slots, the live graph, the transport and the
// clock, answering requests on one thread and rendering on the device's.
//
// Threads: `handle` and everything it calls run on one thread at a time (the
// control thread: the main thread, or the reading thread when headless).
// `render` runs on the audio device's thread and owns what it plays: the
// published rig and transport and the live parts of the slots, which it
// reaches without any lock. The control thread changes them only by
// publishing a new rig or transport (an atomic exchange) and freeing the old
// one once no callback that may have seen it is still running
// (`waitForAudioToLeave`), and by the lock-free queues and flags of
// LiveSlot and LivePlugin. The PCM pipe's reader thread touches only `pcm`.
// `slots`, `rig`, `transportNow` and the other plain members belong to the
// control thread; the atomics below cross threads.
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
    // Request thread. Opens the device with `render` as its renderer; writes
    // the "audio" event on success.
    bool startAudio(std::string* error);
    // Control thread, before requests are read. Starts the PCM reader on fd.
    void startPcm(int fd);
    // Request thread. Logs, once, that the parent left the PCM descriptor closed.
    void notePcmUnavailable();
    // Whether a plug-in call was given up on: the process must then end
    // without unloading modules whose code a thread may still run.
    bool pluginHung() const { return calls.anyHung() || audioHung; }

    // Audio thread; never blocks, allocates or logs. Renders `frames`
    // interleaved frames of `output.channels` channels into a zeroed buffer.
    void render(float* out, int frames);
    // For benchmarks, on the thread that calls `render` while no device
    // runs: the graph the callback plays, or null.
    AudioGraph* playedGraph() { return rig ? rig->graph.get() : nullptr; }

private:
    // request_dispatch.cpp
    void dispatch(std::int64_t id, const nlohmann::json& request);
    void hello(std::int64_t id);
    void engine(std::int64_t id, const nlohmann::json& request);
    void setGraph(std::int64_t id, const nlohmann::json& payload);
    void setAudioActive(std::int64_t id, const nlohmann::json& payload);
    void poll(std::int64_t id);
    // The restart work a slot's plug-in asked for since the last poll. False
    // when it failed, after the failure answer for `id`.
    bool serveRestart(std::int64_t id, const std::string& name, Slot& slot, std::int32_t flags, bool& rebuild);
    void slotAction(std::int64_t id, const std::string& action, const nlohmann::json& payload);
    // One parameter's normalised value to the plug-in's text or back.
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
    // Takes a slot whose plug-in hung out of the session and leaks its
    // plug-in, live part and window, which a running call may still use.
    void abandonSlot(const std::string& name);
    // Takes the node of `slot` out of the live graph for a call that needs
    // an idle processor: fades it out while audio runs, then stops it. False
    // when a processing call of the plug-in never returned, after the
    // failure answer for `id` and the slot given up on.
    bool takeOut(std::int64_t id, const std::string& name, Slot& slot);
    // Whether the audio thread runs and the graph plays `name`: processing
    // then reaches the plug-in within a few device periods.
    bool playedLive(const std::string& name) const;
    void publishEditorActivity();
    // The rate plug-ins are activated at: the device's while it runs.
    double activationRate() const;
    // The graph wakes at its next block after every change of what it plays.
    void resetSleepAccounting();

    // editor_requests.cpp
    void openEditor(std::int64_t id, const nlohmann::json& request);
    void closeEditor(std::int64_t id, const nlohmann::json& request);
    void editorClosedByUser(const std::string& name, std::int64_t token);
    void cleanUpClosedEditor(const std::string& name, std::int64_t token);

    // live_audio.cpp
    // Audio thread: the body of `render`.
    void renderBlocks(LiveRig& live, const LiveTransport& transport, float* out, int frames);
    std::unique_ptr<AudioGraph> prepareGraph(nlohmann::json description, std::string& error,
                                             const std::map<std::string, PluginInstance*>* plugins);
    // Compiles `graphJson` for the current slots and publishes it; on a
    // failure publishes a rig without a graph and returns false.
    bool rebuildGraph(std::string& error);
    // Publishes a rig of `graph` (null for none) and the current slots, and
    // frees the one it replaces once the audio thread has left it. False
    // when the audio thread is stuck in a plug-in: the old rig, and every
    // slot it played, must then stay alive for good.
    bool publishRig(std::unique_ptr<AudioGraph> graph);
    // Whether the audio thread is inside the callback that was reported hung.
    bool audioStuck() const {
        return audioHung && callbacks.load(std::memory_order_acquire) == hungCallback;
    }
    void publishTransport(std::unique_ptr<LiveTransport> next);
    // Frees `retired` once no callback that may have seen it runs; leaks it,
    // and returns false, when the audio thread is stuck in a plug-in.
    template <typename T>
    bool retire(std::unique_ptr<T> retired);
    // Control thread. Returns once no callback that began before the call is
    // still running; false when one has run for longer than the plug-in
    // timeout (a plug-in hangs in process), after reporting it.
    bool waitForAudioToLeave();
    // Control thread. Reports, once, a callback that has run for longer
    // than the plug-in timeout.
    void noticeHungCallback();
    // Control thread. The callback running now is stuck: reports it, naming
    // the slot whose plug-in it is inside, and gives that slot up.
    void reportStuckCallback();
    // The audio thread is stuck inside the processing call of slot `name`:
    // reports it and returns the event's message.
    std::string markAudioHung(const std::string& name);
    // Audio thread: hands every played slot's due MIDI to its graph node
    // for the block [blockStartMs, blockEndMs) of `frames` frames.
    void handOffMidi(LiveRig& live, double blockStartMs, double blockEndMs, int frames);
    // Audio thread: forgets the silence counted so far.
    void resetSilence();

    // clock_transport.cpp
    void clock(std::int64_t id, const nlohmann::json& request);
    void transport(std::int64_t id, const nlohmann::json& request);

    // live_midi.cpp
    void midi(std::int64_t id, const nlohmann::json& request);
    void midiNow(std::int64_t id, const nlohmann::json& request);
    void cancel(std::int64_t id, const nlohmann::json& request);
    // The success line of a fire-and-forget request: only for a real id.
    void acknowledge(std::int64_t id);
    // Control thread, after handing a slot MIDI or a cancel: the audio
    // thread looks at the slots' queues again.
    void noteMidiSent() { midiSent.fetch_add(1, std::memory_order_release); }

    ProtocolWriter* writer;
    PluginCallGuard calls{pluginCallTimeout()};
    // Slots whose plug-in hung, with the call: request thread only.
    std::map<std::string, std::string> hungSlots;
    AudioOutput output;
    std::int64_t editorSerial = 0;
    std::map<std::string, Slot> slots;
    nlohmann::json graphJson;
    std::unique_ptr<LiveRig> rig;                 // what the audio thread plays (or is about to)
    std::uint64_t rigsPublished = 0;
    std::unique_ptr<LiveTransport> transportNow;  // likewise
    // What the transport request set, until a block renders from it.
    PlayPosition::Value transportStart;
    bool audioHung = false;          // a callback never returned
    std::uint64_t hungCallback = 0;  // the callback count it was reported at

    // Published to the audio thread: exchanged (sequentially consistent)
    // by the control thread, loaded by the audio thread inside a callback.
    std::atomic<LiveRig*> liveRig{nullptr};
    std::atomic<LiveTransport*> liveTransport{nullptr};
    // The audio thread adds 1 on entering and on leaving a callback: odd
    // while one runs. Sequentially consistent with the loads above.
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::int64_t> callbackStartNs{0};  // audio stores (relaxed) before counting; the watchdog loads

    // Audio thread only.
    bool asleep = false;
    std::int64_t framesSinceReset = 0;
    std::int64_t silentFrames = 0;

    // The consumer side of every slot's MIDI queues: the audio thread claims
    // it for each callback, a cancel while no device runs for a moment.
    // Exchanged (acquire) to claim, stored false (release) to give back.
    std::atomic<bool> midiClaim{false};
    bool midiClaimedByAudio = false;  // audio thread only
    // Counts what the control thread handed to any slot's queues (release);
    // the audio thread loads it (acquire) each block and reads the queues
    // only when it moved, while timed messages wait or the rig is new.
    std::atomic<std::uint64_t> midiSent{0};
    // Audio thread only: where the queues stood at the last look.
    std::uint64_t midiSeen = 0;
    std::uint64_t midiRig = 0;  // the serial of the rig looked at
    bool timedWaiting = false;  // some played slot holds timed messages not yet due

    std::atomic<bool> wakeWanted{false};      // request thread stores (release); audio exchanges
    std::atomic<bool> sleeping{false};        // audio thread stores (release), poll loads (acquire)
    std::atomic<bool> editorsOpen{false};     // request thread stores (release), audio thread loads (acquire)
    std::atomic<std::int64_t> processedBlocks{0};  // audio thread adds (relaxed), poll loads (relaxed)
    std::deque<double> clockOffsets;          // request thread only
    std::atomic<double> clockOffsetMs{0};     // clock stores (release); midi and audio load (acquire)
    // Audio thread adds (release); the request thread loads (acquire).
    std::atomic<std::int64_t> renderedFrames{0};
    PlayPosition position;
    std::atomic<bool> transportPlaying{false};  // transport stores (release); others load (acquire)
    PcmPipe pcm;
    std::string pcmClosedNotice;              // request thread; empty once logged or when the pipe is open
    std::atomic<bool> processFailed{false};   // audio thread sets (release); poll exchanges (acq_rel)
    DspMeter meter;                           // audio thread records each buffer; poll takes
};

}  // namespace vell

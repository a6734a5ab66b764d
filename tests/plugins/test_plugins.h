// The project's own VST3 test bundles, seen from the host side: where they
// are, which classes they hold, how to configure them and how to read back
// what they recorded. The plug-ins include this header too, so class ids,
// parameter ids and the recording layout have one definition.
//
// Configuration. Every test processor takes its configuration from its
// component state: UTF-8 lines "key=value\n". The host restores state before
// activation, so a test asks for a behaviour by loading the plug-in with
// `configBlob({{"latency", "256"}})` (or its Base64 as "stateBase64").
// Unknown keys and malformed values make setState refuse the state. A state
// starts from the class's defaults; keys not given keep them. Keys:
//
//   latency=N            reported latency in samples (uint32; values read as
//                        negative int32 or huge are reported as given). The
//                        effect delays its output by exactly N when
//                        N <= kMaxAppliedLatency, otherwise not at all.
//   tail=N               reported tail in samples (4294967295 = infinite).
//                        The instruments keep sounding for N samples after
//                        the note-off at half level.
//   sampleSizes=32|64|both|none   what canProcessSampleSize accepts.
//   setProcessing=ok|notImplemented|fail   setProcessing(true) answers
//                        kResultOk, kNotImplemented or kResultFalse.
//   failSetupProcessing=1, failActivate=1   setupProcessing / setActive(true)
//                        answer kResultFalse.
//   failProcessAfter=N   the first N blocks with audio succeed, every later
//                        process call answers kResultFalse (counted from
//                        setActive(true)).
//   refuseState=1        setState refuses this state (keeps the old one).
//   failGetState=1       IComponent::getState answers kResultFalse.
//   inputChannels=N, sidechainChannels=N, outputChannels=N   bus layout
//                        (0 removes the bus; at most kMaxChannels).
//   silenceFlags=1       every output channel is flagged silent although the
//                        buffers carry the signal: a host that honours the
//                        flags outputs zeros.
//   record=1             record every call (see Recording below).
//   transportProbe=1     output bus 0 carries what the host handed the block
//                        instead of the class's signal: channel 0 the process
//                        context's tempo (0 without a context), channel 1 each
//                        frame's index within its block, further channels 0.
//                        Shows a test where blocks begin and what each got.
//   param.ID=V           initial normalized value of parameter ID.
//   editorWidth=W, editorHeight=H       the editor's size (default 320x200).
//   editorResizable=0|1  canResize (default 1).
//   editorMaxWidth=W, editorMaxHeight=H checkSizeConstraint clamps to these
//                        (0 = no limit).
//   editorRequest=none|attach|timer     ask the frame for
//                        editorRequestWidth x editorRequestHeight through
//                        resizeView once after attached(), or on the first
//                        timer call.
//   editorZeroSize=none|before|after|always   getSize reports 0 x 0 before
//                        attached(), after it, or always.
//   editorTimerMs=N      interval of the timer the editor registers.
//   controllerTimerMs=N  the controller registers a timer of N ms (0 = none)
//                        with the IRunLoop of the factory's host context,
//                        editor or not, and counts its calls in the report
//                        ("controller.runLoop" 1 when it found the loop,
//                        "controller.timerCalls").
//   editorXEmbed=off|waits|setsMapped   off: the editor maps its own window.
//                        Otherwise it is an XEmbed client: its window is
//                        created unmapped with _XEMBED_INFO version 1, flags
//                        0, and it draws a gradient of many colours only once
//                        it is mapped and has had XEMBED_EMBEDDED_NOTIFY;
//                        setsMapped then sets XEMBED_MAPPED itself. The
//                        report counts what it was sent ("editor.xembed.*":
//                        notifies, the version and embedder they named,
//                        maps, activations, focusIns and their opposites).
//                        In every mode it counts the key presses its window
//                        gets ("editor.keyPresses", "editor.lastKeySym").
//   printCalls=1, throwIn=CALL, hangIn=CALL   hostile behaviours, acted on
//                        by the classes of VellTestHostile only (so fuzzed
//                        states of other classes cannot hang a run). With
//                        printCalls the processor prints a line to standard
//                        output from every call, process included. CALL is
//                        none|create|setState|getState|activate|process: that
//                        call throws std::runtime_error, or never returns.
//                        create acts from the class defaults; setState from
//                        the state it is given.
//   spinIn=CALL, spinUs=N   hostile too: that call (process: each block with
//                        samples) busy-waits N microseconds (at most 10 s),
//                        a plug-in with a known cost for meters and
//                        contention tests.
//   overRelease=1        (VellTestHostile only) every process call with
//                        samples ends by releasing each object the host lent
//                        it for the call once more than it retained it: both
//                        event lists, both parameter-change lists and every
//                        input queue.
// The controller learns the editor keys from setComponentState; they apply
// to views it creates afterwards.
//
// Parameters act on the processor from the block they arrive in: kGain and
// kBypass sample by sample from each point's offset, kLatency (reported and
// applied) from the block. A host setting kLatency through the controller
// gets restartComponent(kLatencyChanged).
//
// getState writes the effective configuration (keys that differ from the
// class's defaults, parameter values included), then, with record=1, a NUL
// byte and the recording. setState reads up to the first NUL and ignores the
// rest, so a saved state restores cleanly.
//
// Controller state. A controller keeps the bytes it was given by
// IEditController::setState up to the first NUL and writes them back, then a
// NUL and a report: "key=value\n" lines (see `parseReport`) with the number
// of setComponentState/setState calls, the result of the last command and,
// for the editor, its counters. The "Stateless Controller" writes nothing.
//
// Commands. Setting parameter kCommand from the host to `commandValue(...)`
// makes the controller call its component handler. It acts when the value
// changes; set 0 (kNone) in between to repeat a command.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell::testplugins {

inline constexpr const char* kAudioModuleClass = "Audio Module Class";
inline constexpr const char* kControllerClass = "Component Controller Class";
inline constexpr const char* kFactoryVendor = "Vell Test Plug-ins";
inline constexpr const char* kVersion = "1.0.0";

inline constexpr std::uint32_t kMaxAppliedLatency = 16384;
inline constexpr std::uint32_t kMaxChannels = 256;

// Bundle names: NAME.vst3/Contents/<machine>-linux/NAME.so.
inline constexpr const char* kInstrumentBundle = "VellTestInstrument";
inline constexpr const char* kEffectBundle = "VellTestEffect";
inline constexpr const char* kRecorderBundle = "VellTestRecorder";
inline constexpr const char* kMultiBundle = "VellTestMulti";
inline constexpr const char* kQuirksBundle = "VellTestQuirks";
inline constexpr const char* kEditorBundle = "VellTestEditor";
inline constexpr const char* kNullBundle = "VellTestNull";
inline constexpr const char* kHostileBundle = "VellTestHostile";
inline constexpr const char* kDpfSynthBundle = "VellDpfSynth";
inline constexpr const char* kExampleSynthBundle = "VellExampleSynth";

#ifdef VELL_TEST_PLUGIN_DIR
inline std::string pluginDirectory() { return VELL_TEST_PLUGIN_DIR; }
inline std::string bundlePath(std::string_view bundle) {
    return pluginDirectory() + "/" + std::string(bundle) + ".vst3";
}
#endif

// One class of a bundle. Its 16 id bytes are the 16 ASCII characters of
// `tag`, so hex dumps of a class id stay readable.
struct ClassInfo {
    const char* bundle;
    const char* tag;
    const char* category;
    const char* name;
    const char* subCategories;
    const char* vendor;  // empty: the host fills in the factory's vendor
    const char* version;

    // 32 upper-case hex digits, the id bytes in memory order.
    std::string uid() const {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string text;
        for (std::size_t i = 0; i < 16; ++i) {
            auto byte = static_cast<unsigned char>(tag[i]);
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }
};

// VellTestInstrument: while a note is held, left = velocity and right =
// pitch / 127 from the frame of its note-on; monophonic (the latest note-on
// sounds until its own note-off); then `tail` samples at half level.
inline constexpr ClassInfo kInstrument{
    kInstrumentBundle,  "VELLTESTINSTPROC", kAudioModuleClass, "Vell Test Instrument",
    "Instrument|Synth", kFactoryVendor,     kVersion};
inline constexpr ClassInfo kInstrumentController{kInstrumentBundle,
                                                 "VELLTESTINSTCTRL",
                                                 kControllerClass,
                                                 "Vell Test Instrument Controller",
                                                 "",
                                                 kFactoryVendor,
                                                 kVersion};

// VellTestEffect: stereo main input, mono side-chain (kAux), stereo output.
// out[c] = (main[c] + side) * gain, delayed by the latency; when bypassed,
// main[c] delayed by the latency. Parameters kGain, kLatency, kBypass.
inline constexpr ClassInfo kEffect{kEffectBundle, "VELLTESTEFFXPROC", kAudioModuleClass, "Vell Test Effect",
                                   "Fx|Delay",    kFactoryVendor,     kVersion};
inline constexpr ClassInfo kEffectController{
    kEffectBundle, "VELLTESTEFFXCTRL", kControllerClass, "Vell Test Effect Controller", "", kFactoryVendor,
    kVersion};

// VellTestRecorder: event input, stereo in and out (passed through), records
// by default. MIDI mapping: CC 7 -> kVolume on channels 0 and 1, pitch bend
// -> kBend on channels 0 and 2, channel pressure -> kPressure on channel 3.
// Program parameters kProgramA (8 steps), kProgramB (2), kProgramC (4).
// With IUnitInfo, channel 0 belongs to unit 1 (kProgramA), channel 1 to unit
// 2 (kProgramB) and the rest to the root unit (kProgramC). The flat class has
// no IUnitInfo and all three in the root unit. Outputs: kEcho reports half of
// every kInput value, kSnapped is reported back rounded to quarters.
inline constexpr ClassInfo kRecorder{
    kRecorderBundle, "VELLTESTRECUPROC", kAudioModuleClass, "Vell Test Recorder",
    "Fx|Analyzer",   kFactoryVendor,     kVersion};
inline constexpr ClassInfo kFlatRecorder{
    kRecorderBundle, "VELLTESTRECFPROC", kAudioModuleClass, "Vell Test Recorder Flat",
    "Fx|Analyzer",   kFactoryVendor,     kVersion};
inline constexpr ClassInfo kRecorderController{kRecorderBundle,
                                               "VELLTESTRECUCTRL",
                                               kControllerClass,
                                               "Vell Test Recorder Controller",
                                               "",
                                               kFactoryVendor,
                                               kVersion};
inline constexpr ClassInfo kFlatRecorderController{kRecorderBundle,
                                                   "VELLTESTRECFCTRL",
                                                   kControllerClass,
                                                   "Vell Test Recorder Flat Controller",
                                                   "",
                                                   kFactoryVendor,
                                                   kVersion};

// VellTestMulti, in factory order: Alpha (own vendor and version), Beta
// (empty vendor), the shared controller, Split Instrument ("Fx|Instrument":
// an instrument), Instrumental and Lowercase ("Fx|instrument"): not
// instruments. Split Instrument sounds like kInstrument; the others pass
// their input through.
inline constexpr ClassInfo kMultiAlpha{
    kMultiBundle, "VELLMULTIALPHAFX", kAudioModuleClass, "Vell Multi Alpha", "Fx", "Alpha Audio Works",
    "2.5.1"};
inline constexpr ClassInfo kMultiBeta{
    kMultiBundle, "VELLMULTIBETA_FX", kAudioModuleClass, "Vell Multi Beta", "Fx|Delay", "", kVersion};
inline constexpr ClassInfo kMultiController{
    kMultiBundle, "VELLMULTICONTROL", kControllerClass, "Vell Multi Controller",
    "",           kFactoryVendor,     kVersion};
inline constexpr ClassInfo kMultiSplitInstrument{
    kMultiBundle,    "VELLMULTISPLITIN", kAudioModuleClass, "Vell Multi Split Instrument",
    "Fx|Instrument", kFactoryVendor,     kVersion};
inline constexpr ClassInfo kMultiInstrumental{
    kMultiBundle,   "VELLMULTIINSTRML", kAudioModuleClass, "Vell Multi Instrumental",
    "Instrumental", kFactoryVendor,     kVersion};
inline constexpr ClassInfo kMultiLowercase{
    kMultiBundle,    "VELLMULTILOWERCS", kAudioModuleClass, "Vell Multi Lowercase",
    "Fx|instrument", kFactoryVendor,     kVersion};

// VellTestQuirks: the effect's processing under class defaults that hosts
// must cope with. Float64 Only: sampleSizes=64. No Controller: no controller
// class id at all. Processing Not Implemented: setProcessing answers
// kNotImplemented. Mono Output: kInstrument's velocity on one output channel.
// Stateless Controller: the controller's getState writes nothing.
inline constexpr ClassInfo kQuirkFloat64{
    kQuirksBundle, "VELLQUIRKFLOAT64", kAudioModuleClass, "Vell Quirk Float64 Only",
    "Fx",          kFactoryVendor,     kVersion};
inline constexpr ClassInfo kQuirkNoController{
    kQuirksBundle, "VELLQUIRKNOCTRL_", kAudioModuleClass, "Vell Quirk No Controller",
    "Fx",          kFactoryVendor,     kVersion};
inline constexpr ClassInfo kQuirkNoSetProcessing{
    kQuirksBundle, "VELLQUIRKNOSETPR", kAudioModuleClass, "Vell Quirk Processing Not Implemented",
    "Fx",          kFactoryVendor,     kVersion};
inline constexpr ClassInfo kQuirkMono{
    kQuirksBundle,      "VELLQUIRKMONOOUT", kAudioModuleClass, "Vell Quirk Mono Output",
    "Instrument|Synth", kFactoryVendor,     kVersion};
inline constexpr ClassInfo kQuirkStateless{
    kQuirksBundle, "VELLQUIRKSTATELS", kAudioModuleClass, "Vell Quirk Stateless Controller",
    "Fx",          kFactoryVendor,     kVersion};
inline constexpr ClassInfo kQuirkController{
    kQuirksBundle, "VELLQUIRKCONTROL", kControllerClass, "Vell Quirk Controller", "", kFactoryVendor,
    kVersion};
inline constexpr ClassInfo kQuirkStatelessController{kQuirksBundle,
                                                     "VELLQUIRKNOSTATE",
                                                     kControllerClass,
                                                     "Vell Quirk Stateless Controller Part",
                                                     "",
                                                     kFactoryVendor,
                                                     kVersion};

// VellTestEditor: passes audio through; its controller offers an X11 editor
// configured by the editor keys above and counted in the controller report.
// A view that is removed appends its window id ("editor.window" in the
// report) to this property of the root window (type WINDOW, format 32).
inline constexpr const char* kRemovedEditorsProperty = "VELL_TEST_REMOVED_EDITORS";
inline constexpr ClassInfo kEditor{kEditorBundle, "VELLTESTEDITPROC", kAudioModuleClass, "Vell Test Editor",
                                   "Fx",          kFactoryVendor,     kVersion};
inline constexpr ClassInfo kEditorController{
    kEditorBundle, "VELLTESTEDITCTRL", kControllerClass, "Vell Test Editor Controller", "", kFactoryVendor,
    kVersion};

// VellTestNull: copies input to output; eight automatable parameters
// (kNullFirst ...) that it reads and ignores. For benchmarks.
inline constexpr ClassInfo kNull{kNullBundle, "VELLTESTNULLPROC", kAudioModuleClass, "Vell Test Null",
                                 "Fx",        kFactoryVendor,     kVersion};
inline constexpr ClassInfo kNullController{
    kNullBundle, "VELLTESTNULLCTRL", kControllerClass, "Vell Test Null Controller",
    "",          kFactoryVendor,     kVersion};

// VellTestHostile: passes audio through and acts on the hostile keys. The
// Printer prints from every call (printCalls=1); Hang On Create and Throw On
// Create never return from, or throw in, the factory's createInstance.
inline constexpr ClassInfo kHostile{kHostileBundle, "VELLHOSTILEPLAIN", kAudioModuleClass, "Vell Hostile",
                                    "Fx",           kFactoryVendor,     kVersion};
inline constexpr ClassInfo kHostilePrinter{
    kHostileBundle, "VELLHOSTILEPRINT", kAudioModuleClass, "Vell Hostile Printer",
    "Fx",           kFactoryVendor,     kVersion};
inline constexpr ClassInfo kHostileCreateHang{
    kHostileBundle, "VELLHOSTILEHANGC", kAudioModuleClass, "Vell Hostile Hang On Create",
    "Fx",           kFactoryVendor,     kVersion};
inline constexpr ClassInfo kHostileCreateThrow{
    kHostileBundle, "VELLHOSTILETHROW", kAudioModuleClass, "Vell Hostile Throw On Create",
    "Fx",           kFactoryVendor,     kVersion};
inline constexpr ClassInfo kHostileController{
    kHostileBundle, "VELLHOSTILECTRL_", kControllerClass, "Vell Hostile Controller", "", kFactoryVendor,
    kVersion};

// VellExampleSynth (examples/synth): the polyphonic synth of the example.
inline constexpr ClassInfo kExampleSynth{
    kExampleSynthBundle, "VELLEXAMPLESYNTH", kAudioModuleClass, "Vell Example Synth",
    "Instrument|Synth",  kFactoryVendor,     kVersion};
inline constexpr ClassInfo kExampleSynthController{kExampleSynthBundle,
                                                   "VELLEXAMPLECTRL_",
                                                   kControllerClass,
                                                   "Vell Example Synth Controller",
                                                   "",
                                                   kFactoryVendor,
                                                   kVersion};

// Every bundle built with the project's factory and its classes in factory
// order.
struct BundleContents {
    const char* bundle;
    std::initializer_list<const ClassInfo*> classes;
};
inline const BundleContents kBundleContents[] = {
    {kInstrumentBundle, {&kInstrument, &kInstrumentController}},
    {kEffectBundle, {&kEffect, &kEffectController}},
    {kRecorderBundle, {&kRecorder, &kFlatRecorder, &kRecorderController, &kFlatRecorderController}},
    {kMultiBundle,
     {&kMultiAlpha, &kMultiBeta, &kMultiController, &kMultiSplitInstrument, &kMultiInstrumental,
      &kMultiLowercase}},
    {kQuirksBundle,
     {&kQuirkFloat64, &kQuirkNoController, &kQuirkNoSetProcessing, &kQuirkMono, &kQuirkStateless,
      &kQuirkController, &kQuirkStatelessController}},
    {kEditorBundle, {&kEditor, &kEditorController}},
    {kNullBundle, {&kNull, &kNullController}},
    {kHostileBundle,
     {&kHostile, &kHostilePrinter, &kHostileCreateHang, &kHostileCreateThrow, &kHostileController}},
    {kExampleSynthBundle, {&kExampleSynth, &kExampleSynthController}},
};

// VellDpfSynth, built with the DISTRHO framework: one class that is both
// component and controller. While a note is held, left = velocity / 127 and
// right = note / 127 of the MIDI bytes the framework delivers (it converts
// VST3 velocities back to 7 bits by truncation).
inline constexpr const char* kDpfSynthUid = "2046504473616C63736E795600000000";
inline constexpr const char* kDpfSynthName = "Vell DPF Synth";

// Parameter ids (unique across all test classes).
namespace param {
inline constexpr std::uint32_t kVolume = 1;
inline constexpr std::uint32_t kBend = 2;
inline constexpr std::uint32_t kPressure = 3;
inline constexpr std::uint32_t kProgramA = 10;  // kIsProgramChange, 8 steps
inline constexpr std::uint32_t kProgramB = 11;  // kIsProgramChange, 2 steps
inline constexpr std::uint32_t kProgramC = 12;  // kIsProgramChange, 4 steps
inline constexpr std::uint32_t kReadOnly = 20;  // kIsReadOnly, value 0.25
inline constexpr std::uint32_t kInput = 30;
inline constexpr std::uint32_t kEcho = 31;        // read-only, output of the processor
inline constexpr std::uint32_t kSnapped = 32;     // the processor reports it rounded to quarters
inline constexpr std::uint32_t kCommand = 40;     // see Commands
inline constexpr std::uint32_t kGain = 100;       // plain gain = 2 x normalized; default 0.5
inline constexpr std::uint32_t kLatency = 101;    // latency = round(normalized x kMaxAppliedLatency)
inline constexpr std::uint32_t kBypass = 102;     // kIsBypass
inline constexpr std::uint32_t kNullFirst = 200;  // kNullFirst ... kNullFirst + 7
}  // namespace param

inline constexpr std::int32_t kLatencySteps = static_cast<std::int32_t>(kMaxAppliedLatency);

// Commands for param::kCommand: value = (command x 4096 + argument) / 32767.
enum class Command : std::uint32_t {
    kNone = 0,
    kRestart = 1,      // restartComponent(argument)
    kSetDirty = 2,     // setDirty(argument != 0)
    kOpenEditor = 3,   // requestOpenEditor("editor")
    kEdit = 4,         // beginEdit, performEdit(kInput, argument / 4095), endEdit
    kEditBurst = 5,    // argument x performEdit(kInput, ...) without begin/end
    kEditInvalid = 6,  // performEdit(kInput, 1.5)
};
inline constexpr std::int32_t kCommandSteps = 32767;
inline constexpr std::uint32_t kCommandArgumentLimit = 4096;

inline double commandValue(Command command, std::uint32_t argument = 0) {
    auto plain =
        static_cast<std::uint32_t>(command) * kCommandArgumentLimit + argument % kCommandArgumentLimit;
    return static_cast<double>(plain) / kCommandSteps;
}

// ---- Recording (record=1) ------------------------------------------------
// Appended to the component state after a NUL byte: a header, then
// `lifecycleCount` lifecycle entries, `blockCount` blocks, `eventCount`
// events and `pointCount` parameter points, each an array of the structs
// below in the machine's byte order. Capacities are fixed; what does not fit
// is counted in the `dropped...` fields. setState starts a new recording.

inline constexpr char kRecordingMagic[4] = {'V', 'R', 'E', 'C'};
inline constexpr std::uint32_t kRecordingVersion = 2;
inline constexpr std::size_t kMaxRecordedLifecycle = 256;
inline constexpr std::size_t kMaxRecordedBlocks = 8192;
inline constexpr std::size_t kMaxRecordedEvents = 8192;
inline constexpr std::size_t kMaxRecordedPoints = 65536;

struct RecordingHeader {
    char magic[4];
    std::uint32_t version;
    std::int32_t processMode;         // of the last setupProcessing
    std::int32_t symbolicSampleSize;  // of the last setupProcessing
    double sampleRate;
    std::int32_t maxSamplesPerBlock;
    std::uint32_t lifecycleCount;
    std::uint32_t blockCount;
    std::uint32_t eventCount;
    std::uint32_t pointCount;
    std::uint32_t droppedLifecycle;
    std::uint32_t droppedBlocks;
    std::uint32_t droppedEvents;
    std::uint32_t droppedPoints;
    std::uint32_t processCalls;  // every process call, recorded or dropped
};
static_assert(sizeof(RecordingHeader) == 64);

enum class Lifecycle : std::uint32_t {
    kSetupProcessing = 1,  // a = processMode, b = symbolicSampleSize, c = maxSamplesPerBlock
    kSetActive = 2,        // a = state
    kSetProcessing = 3,    // a = state
    kActivateBus = 4,      // a = media type, b = direction, c = index, d = state
    kSetState = 5,         // the state that started this recording
};

struct RecordedLifecycle {
    Lifecycle call;
    std::int32_t a;
    std::int32_t b;
    std::int32_t c;
    std::int32_t d;
};
static_assert(sizeof(RecordedLifecycle) == 20);

// The calling thread's floating-point control register as far as it decides
// how denormals are treated (MXCSR on x86-64, the low half of FPCR on
// AArch64), and the bits that flush them to zero: a block processed with
// denormals off has all of kDenormalsOffBits set.
#if defined(__x86_64__)
inline constexpr std::uint32_t kDenormalsOffBits = 0x8040;  // FTZ (bit 15) and DAZ (bit 6)
inline std::uint32_t floatControlBits() { return __builtin_ia32_stmxcsr(); }
#elif defined(__aarch64__)
inline constexpr std::uint32_t kDenormalsOffBits = std::uint32_t{1} << 24;  // FZ
inline std::uint32_t floatControlBits() {
    std::uint64_t value = 0;
    asm volatile("mrs %0, fpcr" : "=r"(value));
    return static_cast<std::uint32_t>(value);
}
#else
inline constexpr std::uint32_t kDenormalsOffBits = 0;
inline std::uint32_t floatControlBits() { return 0; }
#endif

// One process call. The context fields are zero when processContext was null.
struct RecordedBlock {
    std::int32_t numSamples;
    std::int32_t processMode;
    std::int32_t symbolicSampleSize;
    std::int32_t numInputs;
    std::int32_t numOutputs;
    std::uint32_t hasContext;
    std::uint32_t state;
    std::int32_t timeSigNumerator;
    std::int32_t timeSigDenominator;
    std::uint32_t firstEvent;  // index into the events of this block's first one
    std::uint32_t eventCount;
    std::uint32_t firstPoint;
    std::uint32_t pointCount;
    std::uint32_t parameterQueues;  // inputParameterChanges->getParameterCount()
    std::uint32_t floatControl;     // the thread's floating-point control bits (floatControlBits)
    std::uint32_t reserved;
    std::int64_t projectTimeSamples;
    std::int64_t continuousTimeSamples;
    double sampleRate;
    double projectTimeMusic;
    double barPositionMusic;
    double cycleStartMusic;
    double cycleEndMusic;
    double tempo;
};
static_assert(sizeof(RecordedBlock) == 128);

// One input event. `velocity` holds the note velocity, or the pressure of a
// poly-pressure event; `pitch` and `noteId` are -1 where the type has none.
struct RecordedEvent {
    double ppqPosition;
    std::uint32_t block;
    std::int32_t busIndex;
    std::int32_t sampleOffset;
    std::uint16_t flags;
    std::uint16_t type;  // Vst::Event::EventTypes
    std::int16_t channel;
    std::int16_t pitch;
    float velocity;
    float tuning;
    std::int32_t noteId;
    std::int32_t length;
    std::uint32_t dataSize;  // bytes of a data event
};
static_assert(sizeof(RecordedEvent) == 48);

// One point of an input parameter queue.
struct RecordedPoint {
    std::uint32_t block;
    std::uint32_t id;
    std::int32_t sampleOffset;
    std::int32_t queueIndex;
    double value;
};
static_assert(sizeof(RecordedPoint) == 24);

// ---- Host-side helpers ---------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
using Config = std::vector<std::pair<std::string, std::string>>;

inline std::string configText(const Config& config) {
    std::string text;
    for (const auto& [key, value] : config) text += key + "=" + value + "\n";
    return text;
}

// A state blob in the host's layout: 4-byte little-endian component length,
// the component bytes, the controller bytes.
inline Bytes stateBlob(std::string_view component, std::string_view controller = {}) {
    // Sized up front: GCC 12 at -O3 misreads growing inserts of char ranges
    // as overflows.
    Bytes blob(4 + component.size() + controller.size());
    const auto size = static_cast<std::uint32_t>(component.size());
    for (std::size_t i = 0; i < 4; ++i) blob[i] = static_cast<std::uint8_t>(size >> (8 * i));
    const auto afterComponent = std::copy(component.begin(), component.end(), blob.begin() + 4);
    std::copy(controller.begin(), controller.end(), afterComponent);
    return blob;
}

inline Bytes configBlob(const Config& config) { return stateBlob(configText(config)); }

struct BlobParts {
    std::string component;
    std::string controller;
};

// Splits a state blob into its two parts; false if the layout is broken.
inline bool splitBlob(const Bytes& blob, BlobParts& parts) {
    if (blob.size() < 4) return false;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(blob[static_cast<std::size_t>(i)]) << (8 * i);
    if (blob.size() - 4 < size) return false;
    auto* bytes = reinterpret_cast<const char*>(blob.data());
    parts.component.assign(bytes + 4, size);
    parts.controller.assign(bytes + 4 + size, blob.size() - 4 - size);
    return true;
}

// The text before the first NUL of a state part (the configuration or the
// restored controller bytes).
inline std::string_view leadingText(std::string_view part) { return part.substr(0, part.find('\0')); }

// The "key=value" lines after the first NUL of a controller state.
inline std::map<std::string, std::string> parseReport(std::string_view controllerPart) {
    std::map<std::string, std::string> report;
    auto nul = controllerPart.find('\0');
    if (nul == std::string_view::npos) return report;
    auto text = controllerPart.substr(nul + 1);
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        auto equals = line.find('=');
        if (equals != std::string_view::npos)
            report.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return report;
}

struct Recording {
    RecordingHeader header{};
    std::vector<RecordedLifecycle> lifecycle;
    std::vector<RecordedBlock> blocks;
    std::vector<RecordedEvent> events;
    std::vector<RecordedPoint> points;
};

namespace detail {
template <typename T>
bool readArray(std::string_view& bytes, std::uint32_t count, std::vector<T>& out) {
    auto size = static_cast<std::size_t>(count) * sizeof(T);
    if (bytes.size() < size) return false;
    out.resize(count);
    if (size > 0) std::memcpy(out.data(), bytes.data(), size);
    bytes.remove_prefix(size);
    return true;
}
}  // namespace detail

// Reads the recording from a component state (the part after the first NUL).
inline bool parseRecording(std::string_view component, Recording& recording, std::string& error) {
    auto nul = component.find('\0');
    if (nul == std::string_view::npos) {
        error = "state holds no recording";
        return false;
    }
    auto bytes = component.substr(nul + 1);
    if (bytes.size() < sizeof(RecordingHeader)) {
        error = "recording header is truncated";
        return false;
    }
    std::memcpy(&recording.header, bytes.data(), sizeof(RecordingHeader));
    bytes.remove_prefix(sizeof(RecordingHeader));
    const auto& header = recording.header;
    if (std::memcmp(header.magic, kRecordingMagic, 4) != 0 || header.version != kRecordingVersion) {
        error = "not a recording";
        return false;
    }
    if (!detail::readArray(bytes, header.lifecycleCount, recording.lifecycle) ||
        !detail::readArray(bytes, header.blockCount, recording.blocks) ||
        !detail::readArray(bytes, header.eventCount, recording.events) ||
        !detail::readArray(bytes, header.pointCount, recording.points) || !bytes.empty()) {
        error = "recording size does not match its counts";
        return false;
    }
    return true;
}

inline bool parseRecording(const Bytes& blob, Recording& recording, std::string& error) {
    BlobParts parts;
    if (!splitBlob(blob, parts)) {
        error = "state blob is malformed";
        return false;
    }
    return parseRecording(parts.component, recording, error);
}

}  // namespace vell::testplugins

/*
 * Takes one plug-in class through the steps of the sweep and writes an outcome and a text for each
 * into its ClassReport. runOfflineSteps has to come first: it runs the probe in a child process,
 * then loads, saves and restores in a session without audio, and at last renders in a separate
 * process. runAudioSteps repeats the save and restore while audio runs and while the engine
 * sleeps, and starts only if the load step passed. Both share saveAndRestore, which needs the
 * probe's reference results in the report to decide whether a lost value is the plug-in's fault or
 * the host's.
 */
#include "conformance/class_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "conformance/edited_parameters.h"
#include "conformance/sweep_session.h"
#include "protocol/base64.h"
#include "render/render_requests.h"
#include "support/child_process.h"
#include "support/wav_writer.h"

namespace vell::test {

using nlohmann::json;

namespace {

constexpr double kRenderRate = 48000;
// 0.2 seconds at 48 kHz; the test note ends after 0.1 seconds, so the second half also covers its
// release.
constexpr std::int64_t kRenderFrames = 9600;

StepResult pass(std::string detail = {}) { return {Outcome::pass, std::move(detail)}; }
StepResult pluginFault(std::string detail) { return {Outcome::pluginFault, std::move(detail)}; }
StepResult hostFault(std::string detail) { return {Outcome::hostFault, std::move(detail)}; }

// A request the host should always answer with success failed: the host's
// fault, unless the session stopped answering, which a plug-in that crashes
// or hangs brings about.
StepResult unexpectedFailure(const SweepSession& session, const std::string& what) {
    return session.answered() ? hostFault(what) : pluginFault(what);
}

// A load fails for the plug-in's own reasons with "load-failed"; any other
// answer is the host's.
StepResult loadFailure(const SweepSession& session, const std::string& what, const std::string& failure) {
    // The failure text has to begin with the error code for this test to work, so nothing may be
    // put in front of it before this call.
    return failure.starts_with("load-failed") ? pluginFault(what + failure) : unexpectedFailure(session, what + failure);
}

// Without a state the member is left out altogether, and the plug-in starts from its defaults.
json loadRequest(const std::string& slot, const json& plugin, const std::string& state = {}) {
    json request = {{"op", "load"}, {"slot", slot}, {"plugin", plugin}};
    if (!state.empty()) request["stateBase64"] = state;
    return request;
}

json engineRequest(const std::string& action, json payload) {
    return {{"op", "engine"}, {"action", action}, {"payload", std::move(payload)}};
}

json describeRequest(const std::string& slot) { return engineRequest("describe", {{"slot", slot}}); }

// What one save and restore in a session found.
struct SaveCheck {
    // Callers look at the two strings as well as the result. A failure up to the save leaves both
    // empty; if only loading the saved state fails, `saved` is still filled and can be rendered.
    StepResult result;
    std::string saved;     // Base64 of the state saved right after the edits
    std::string restored;  // Base64 of the restored slot's own state, saved at once
};

SaveCheck failedCheck(StepResult result) {
    SaveCheck check;
    check.result = std::move(result);
    return check;
}

// In `session`: loads `from`, lets `settle` wait for the engine state under
// test, turns the edits, saves at once (the requests back to back), loads
// `to` from that state and compares what `to` reports with what `from`
// reported for the edits. Both slots stay loaded.
SaveCheck saveAndRestore(SweepSession& session, const ClassReport& report, const std::string& from,
                         const std::string& to, const std::function<std::optional<StepResult>()>& settle) {
    const json& plugin = report.subject.plugin;
    std::string failure;
    if (!session.result(loadRequest(from, plugin), failure)) {
        return failedCheck(loadFailure(session, "load failed: ", failure));
    }
    const std::optional<json> description = session.result(describeRequest(from), failure);
    if (!description) return failedCheck(unexpectedFailure(session, "describe failed: " + failure));
    // An empty function means there is no engine state to wait for. Otherwise nullopt says the
    // state was reached, and a result ends the check with that outcome.
    if (settle) {
        if (std::optional<StepResult> unsettled = settle()) return failedCheck(std::move(*unsettled));
    }

    // Chosen from the slot's own description, before anything is turned.
    const std::vector<EditedParameter> edits = chooseEdits(*description);
    std::vector<json> requests;
    for (const EditedParameter& edit : edits) {
        requests.push_back(engineRequest("parameter", {{"slot", from}, {"id", edit.id}, {"value", edit.value}}));
    }
    // Last in the same batch, so no other request of this session comes between the edits and the
    // save that has to contain them.
    requests.push_back({{"op", "getState"}, {"slot", from}});
    const std::optional<std::vector<json>> answers = session.batch(requests);
    // No answers at all means the session ended during the batch, which is put down to the
    // plug-in.
    if (!answers) return failedCheck(pluginFault("while saving: " + session.endReason()));
    // Answers stand in the order of the requests: index i belongs to edit i, and the one after the
    // last edit is the save's.
    for (std::size_t i = 0; i < edits.size(); ++i) {
        if ((*answers)[i].value("ok", false) != true) {
            return failedCheck(pluginFault("refused " + edits[i].name + ": " + failureText((*answers)[i])));
        }
    }
    const json& saveAnswer = answers->back();
    if (saveAnswer.value("ok", false) != true) return failedCheck(pluginFault("save failed: " + failureText(saveAnswer)));
    SaveCheck check;
    check.saved = saveAnswer["result"].value("stateBase64", "");

    // Asked only after the save, because a describe in between would give the edits time to settle
    // and hide a save that comes too early.
    const std::optional<json> reported = session.result(describeRequest(from), failure);
    if (!reported) return failedCheck(unexpectedFailure(session, "describe failed: " + failure));
    if (!session.result(loadRequest(to, plugin, check.saved), failure)) {
        check.result = loadFailure(session, "cannot read the state it wrote: ", failure);
        // Returns `check` and not a failedCheck, to hand on the state that was saved.
        return check;
    }
    const std::optional<json> restored = session.result(describeRequest(to), failure);
    // Saved again before anything else touches the slot, so that a difference from `saved` comes
    // from the restore or from saving itself.
    const std::optional<json> resaved = session.result({{"op", "getState"}, {"slot", to}}, failure);
    if (!restored || !resaved) return failedCheck(unexpectedFailure(session, "after the restore: " + failure));
    check.restored = resaved->value("stateBase64", "");

    const std::vector<LostEdit> lost = compareEdits(edits, *reported, *restored);
    if (lost.empty()) {
        // With nothing to turn, the step still passes but says that it compared no values.
        check.result = pass(edits.empty() ? "no continuous parameters to turn" : "");
        return check;
    }
    // Without a reference run the blame stays with the host. With one, every lost value must be
    // among those the reference lost: if 3 and 7 are lost here and the reference lost only 3, it
    // is the host's fault.
    bool alsoLostByPlugin = report.referenceRestores;
    for (const LostEdit& edit : lost) alsoLostByPlugin = alsoLostByPlugin && report.lostByReference.contains(edit.id);
    // The plug-in's own fault only when it loses the same values when they
    // reached it through live processing.
    check.result = alsoLostByPlugin ? pluginFault("does not keep " + describeLost(lost))
                                    : hostFault("lost " + describeLost(lost));
    return check;
}

// The answers are not looked at, so a failed unload changes no step's result.
void unload(SweepSession& session, const std::vector<std::string>& names) {
    std::vector<json> requests;
    for (const std::string& name : names) requests.push_back({{"op", "unload"}, {"slot", name}});
    session.batch(requests);
}

// The two halves of a blob: component bytes, controller bytes.
std::pair<std::string, std::string> blobParts(const std::string& base64) {
    std::vector<std::uint8_t> bytes;
    // Text that does not decode, or is too short for the length field, gives two empty halves.
    if (!base64Decode(base64, bytes) || bytes.size() < 4) return {};
    std::size_t length = 0;
    // The first four bytes are the component's length, lowest byte first: 44, 1, 0, 0 makes 300.
    for (std::size_t i = 0; i < 4; ++i) length |= static_cast<std::size_t>(bytes[i]) << (8 * i);
    // A length beyond the end is cut to what is there, which leaves the controller half empty and
    // keeps the pointers below inside the buffer. Ten bytes with a length of 3 split into 3
    // component and 3 controller bytes.
    length = std::min(length, bytes.size() - 4);
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    return {std::string(data + 4, length), std::string(data + 4 + length, bytes.size() - 4 - length)};
}

// Save, restore, save: the same bytes, or what differs and when.
StepResult stableBytes(SweepSession& session, const SaveCheck& check, const std::string& restoredSlot) {
    if (check.saved == check.restored) return pass();
    std::string failure;
    // A third save from the same slot with no change in between: if it differs from the second,
    // the bytes vary with every save, and the restore is not the cause.
    const std::optional<json> again = session.result({{"op", "getState"}, {"slot", restoredSlot}}, failure);
    if (!again) return unexpectedFailure(session, "save failed: " + failure);
    const bool everySave = again->value("stateBase64", "") != check.restored;
    const auto [savedComponent, savedController] = blobParts(check.saved);
    const auto [restoredComponent, restoredController] = blobParts(check.restored);
    std::string parts;
    if (savedComponent != restoredComponent) parts = "component";
    if (savedController != restoredController) parts += parts.empty() ? "controller" : " and controller";
    return pluginFault(parts + " bytes " + (everySave ? "change with every save" : "differ after a restore"));
}

// "sound from silent input at 44100 Hz (blocks 17, 64), 48000 Hz (blocks
// 17)": each fault once, with the rates and block sizes it was seen at.
std::string processingText(const json& faults) {
    // Fault, then rate, then block sizes. The maps sort faults by text and rates upwards, while
    // block sizes keep the order in which the probe listed them.
    std::map<std::string, std::map<int, std::vector<int>>> seen;
    std::map<std::string, double> peaks;
    for (const json& fault : faults) {
        const std::string text = fault.value("fault", "");
        seen[text][fault.value("rate", 0)].push_back(fault.value("block", 0));
        // One peak for each fault, the loudest over all rates and block sizes.
        peaks[text] = std::max(peaks[text], fault.value("peak", 0.0));
    }
    std::string text;
    for (const auto& [fault, rates] : seen) {
        text += (text.empty() ? "" : "; ") + fault;
        // A fault without a peak, or with a peak of 0, is listed without a number.
        if (peaks[fault] > 0) {
            char peak[32];
            std::snprintf(peak, sizeof peak, " (peak %.2g)", peaks[fault]);
            text += peak;
        }
        text += " at ";
        bool firstRate = true;
        for (const auto& [rate, blocks] : rates) {
            text += (firstRate ? "" : ", ") + std::to_string(rate) + " Hz (blocks";
            for (std::size_t i = 0; i < blocks.size(); ++i) text += (i == 0 ? " " : ", ") + std::to_string(blocks[i]);
            text += ")";
            firstRate = false;
        }
    }
    return text;
}

std::string probeExecutable() { return VELL_CONFORMANCE_PROBE; }

void runProbe(ClassReport& report) {
    const json& plugin = report.subject.plugin;
    // Processing runs in a process of its own, so that a crash or a hang ends only the child. The
    // time limit turns a hang into a result.
    const ProcessResult probe = runProcess({probeExecutable(), plugin.value("path", ""), plugin.value("uid", ""),
                                            plugin.value("name", "")},
                                           {}, 120s);
    // Parsing without exceptions: output cut off by a crash becomes a discarded value, which is
    // not an object and so counts as a failure below.
    const json answer = json::parse(probe.out, nullptr, false);
    if (probe.exitStatus != 0 || !answer.is_object()) {
        report.steps[kProcessing] = pluginFault(probe.timedOut ? "processing hung" : "processing crashed the process");
        return;
    }
    // operator[] on a const json requires the key to exist, so the probe has to print both
    // \"processing\" and \"reference\".
    const json& faults = answer["processing"];
    report.steps[kProcessing] = faults.empty() ? pass() : pluginFault(processingText(faults));
    const json& reference = answer["reference"];
    // An empty list and a missing one differ: empty means the reference run kept every value,
    // missing means there is no reference to compare with.
    report.referenceRestores = reference.contains("lost");
    for (const json& id : reference.value("lost", json::array())) report.lostByReference.insert(id.get<std::uint32_t>());
}

// A stereo WAV of deterministic noise at half scale, for effects to process.
void writeNoiseWav(const std::string& path) {
    std::vector<float> samples(static_cast<std::size_t>(kRenderFrames) * 2);
    // A fixed seed gives the same noise in every run, so results can be compared between runs.
    std::uint32_t seed = 12345;
    for (float& sample : samples) {
        // Relies on unsigned arithmetic wrapping at 32 bits.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Divided by 2^24 they lie from 0 up to but not
        // including 1, and the shift by a half centres them: 8388608 becomes 0.
        sample = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    writeFile(path, simpleWav(3, 2, static_cast<std::uint32_t>(kRenderRate), 32, float32Bytes(samples)));
}

// The channels of the main bus in one direction, at most two; 0 without one.
int mainChannels(const json& description, const std::string& direction) {
    for (const json& port : description.value("ports", json::array())) {
        // The main bus is the one with index 0; a port without an index defaults to -1 and never
        // matches.
        if (port.value("direction", "") == direction && port.value("index", -1) == 0) {
            // The cap matches the stereo noise file and a two-channel master: a bus of 6 channels
            // counts as 2, a mono one stays 1.
            return std::min(port.value("channels", 0), 2);
        }
    }
    return 0;
}

// Renders the class with `state` (none: its defaults), noise from
// `noisePath` feeding its main input when it has one; the output samples, or
// nothing with the failure in `failure`.
std::optional<std::vector<float>> renderClass(const ClassReport& report, const json& description,
                                         const std::string& state, const std::string& noisePath,
                                         const std::string& stem, std::string& failure) {
    // A MIDI note on at 0 seconds and its note off at 0.1 seconds, so that an instrument without
    // an audio input has something to play.
    json track = {{"slot", "track"},
                  {"plugin", report.subject.plugin},
                  {"events", json::array({{{"seconds", 0}, {"bytes", {0x90, 60, 100}}},
                                          {{"seconds", 0.1}, {"bytes", {0x80, 60, 0}}}})}};
    if (!state.empty()) track["stateBase64"] = state;
    json request = {{"sampleRate", kRenderRate},
                    {"frames", kRenderFrames},
                    {"blockSize", 512},
                    {"outPath", stem + ".f32"},
                    {"tracks", json::array({track})},
                    {"transport", playingTransport()}};
    // Routed by hand: the default routing takes two output channels, which
    // a mono plug-in does not have.
    json nodes = json::array({{{"id", "track"}, {"kind", "plugin"}}, {{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    const int inputs = mainChannels(description, "input");
    // Without a main input the noise node is left out, and the notes are the only input.
    if (inputs > 0) nodes.push_back({{"id", "noise"}, {"kind", "pcm"}, {"filePath", noisePath}});
    for (int channel = 0; channel < inputs; ++channel) {
        connections.push_back({{"from", "noise"}, {"to", "track"}, {"fromChannel", channel}, {"toChannel", channel}});
    }
    // Channels are joined one to one, so a mono plug-in reaches only the first channel of the
    // master.
    for (int channel = 0; channel < mainChannels(description, "output"); ++channel) {
        connections.push_back({{"from", "track"}, {"to", "master"}, {"fromChannel", channel}, {"toChannel", channel}});
    }
    request["routing"] = {{"nodes", nodes}, {"connections", connections}, {"output", "master"}};
    const RenderResult result = render(stem + ".json", request);
    if (result.exitStatus != 0) {
        // When the process fails, its last line of output may carry the reason; without such a
        // line a general text has to do.
        const json& last = result.lines.empty() ? json() : result.lines.back();
        failure = last.is_object() && last.contains("message") ? last["message"].get<std::string>()
                                                                : "the render process failed";
        return std::nullopt;
    }
    return readFloats(stem + ".f32");
}

void runRender(ClassReport& report, const json& description, const std::string& stem) {
    const std::string noisePath = stem + "-noise.wav";
    writeNoiseWav(noisePath);
    std::string failure;
    // The two renders share the noise file but have stems of their own, so neither overwrites the
    // request or output of the other. What then differs between them is the state.
    const std::optional<std::vector<float>> defaults =
        renderClass(report, description, "", noisePath, stem + "-default", failure);
    if (!defaults) {
        report.steps[kRender] = pluginFault("render failed: " + failure);
        return;
    }
    const std::optional<std::vector<float>> edited =
        renderClass(report, description, report.savedState, noisePath, stem + "-saved", failure);
    if (!edited) {
        report.steps[kRender] = pluginFault("render with the saved state failed: " + failure);
        return;
    }
    // Has to come before the comparison: NaN is unequal even to itself, so non-finite output would
    // otherwise count as a difference and pass.
    for (const float sample : *edited) {
        if (!std::isfinite(sample)) {
            report.steps[kRender] = pluginFault("non-finite output");
            return;
        }
    }
    // Equal output is no failure, since the edited parameters may have no effect on a short note
    // or noise; the text only notes it.
    report.steps[kRender] = *defaults != *edited ? pass() : pass("the edited parameters make no difference to this input");
}

}  // namespace

const char* stepTitle(Step step) {
    // Indexed by Step, so the titles must stay in the order of the enum.
    static const char* const titles[kStepCount] = {"Load",           "State (no device)", "State (audio)",
                                                   "State (asleep)", "Stable bytes",      "Processing",
                                                   "Render"};
    return titles[step];
}

void runOfflineSteps(ClassReport& report, const std::string& workDir) {
    // A bundle whose scan failed has no class to run.
    if (report.steps[kLoad].outcome != Outcome::skipped) return;
    // Before any save and restore, because saveAndRestore reads the reference results that this
    // fills in.
    runProbe(report);

    SweepSession session(std::nullopt);
    std::string failure;
    const std::optional<json> loaded = session.result(loadRequest("probe", report.subject.plugin), failure);
    if (!loaded) {
        report.steps[kLoad] = loadFailure(session, "load failed: ", failure);
        return;
    }
    const std::optional<json> description = session.result(describeRequest("probe"), failure);
    if (!description) {
        report.steps[kLoad] = unexpectedFailure(session, "describe failed: " + failure);
        return;
    }
    report.steps[kLoad] = pass();
    // The slot was needed only for the load step and the description; the state check loads
    // instances of its own.
    unload(session, {"probe"});

    const SaveCheck check = saveAndRestore(session, report, "a", "b", nullptr);
    report.steps[kStateNoDevice] = check.result;
    // Kept even when the check failed, as values lost in a restore do not stop the saved state
    // from being rendered.
    report.savedState = check.saved;
    // An empty `restored` means the second save never came about, and the step keeps the outcome
    // it had.
    if (!check.restored.empty()) report.steps[kStableBytes] = stableBytes(session, check, "b");
    unload(session, {"a", "b"});
    if (check.saved.empty()) return;
    // Bundle and uid go into the file names to keep the files of different classes in one work
    // directory apart.
    runRender(report, *description, workDir + "/" + report.subject.bundle + "-" + report.subject.plugin.value("uid", ""));
}

// Held while a session opens or closes its JACK client: libjack clients
// that several processes open or close at the same moment now and then fail
// to connect, or hang, whoever opens them.
namespace {
std::mutex jackClientChanges;
}  // namespace

void runAudioSteps(ClassReport& report, const std::string& jackServer) {
    if (report.steps[kLoad].outcome != Outcome::pass) return;
    SweepSession session(jackServer);
    std::string failure;
    {
        // Held until the \"audio\" event has arrived, not just until the request is answered, and
        // released before the checks so that other sessions can start meanwhile.
        const std::lock_guard lock(jackClientChanges);
        if (!session.result(engineRequest("setAudioActive", {{"active", true}}), failure) ||
            !session.waitEvent("audio", 5s)) {
            report.steps[kStateAudioRunning] = hostFault("audio did not start: " + failure);
            return;
        }
    }
    const auto check = [&](Step step, const std::string& from, const std::string& to, const char* state,
                           const std::function<std::optional<StepResult>()>& settle) {
        const SaveCheck saved = saveAndRestore(session, report, from, to, settle);
        report.steps[step] = saved.result;
        // Bytes stable without a device may still change while audio plays.
        if (!saved.restored.empty() && report.steps[kStableBytes].outcome == Outcome::pass) {
            // Only a step that still passes is checked again, so the first finding stands: bytes
            // that change while audio runs are not reported a second time for the sleeping engine.
            StepResult stable = stableBytes(session, saved, to);
            if (stable.outcome != Outcome::pass) {
                // Names the state in which it happened, as in \"component bytes differ after a
                // restore (audio running)\".
                stable.detail += std::string(" (") + state + ")";
                report.steps[kStableBytes] = stable;
            }
        }
        // Each check uses two new slot names and drops both slots at its end, so the sleeping
        // check does not share the engine with the first pair.
        unload(session, {from, to});
    };
    check(kStateAudioRunning, "a", "b", "audio running", [&]() -> std::optional<StepResult> {
        // Asked once the plug-in is loaded, since loading it may have stopped the audio that was
        // running before.
        const std::optional<json> hello = session.result({{"op", "hello"}}, failure);
        if (hello && hello->value("audioRunning", false)) return std::nullopt;
        return unexpectedFailure(session, "audio stopped: " + failure);
    });
    check(kStateAsleep, "c", "d", "asleep", [&]() -> std::optional<StepResult> {
        // Half a second of silence and the plug-in's tail put the engine to sleep.
        for (int attempt = 0; attempt < 80; ++attempt) {
            const std::optional<json> poll = session.result(engineRequest("poll", json::object()), failure);
            if (!poll) return unexpectedFailure(session, "poll failed: " + failure);
            if ((*poll)["dsp"].value("sleeping", false)) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        // The session still answers but the engine stays awake, which is put down to a plug-in
        // that keeps sounding.
        return pluginFault("the engine never fell asleep: the plug-in does not fall silent");
    });
    // Finishing has to be explicit: the lock is declared after the session and so is released
    // before the session's destructor runs, which would be too late to close the client under it.
    const std::lock_guard lock(jackClientChanges);
    session.finish();
}

}  // namespace vell::test

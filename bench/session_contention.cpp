// How requests cost live audio: a session on a private JACK server (dummy
// driver, 256 frames at 48 kHz) plays the example synth, holding a note,
// into a chain of 8 ZamComp with the transport playing, while one kind of
// request is sent after another as fast as the answers come. Per kind it
// prints the blocks lost, counted three ways (the blocks the server ran
// against the blocks the engine processed, the periods of pure silence a
// client of the server heard from the session, and the session's own
// counters), and the answer latency.
//
//   vell_contention [--seconds N] [--editors] [--host PATH]
//     --seconds N  N seconds per kind, 8 by default
//     --editors    the windowed session on a private X server (Xvfb), with
//                  a kind that opens and closes ZamComp's editor
//     --host PATH  the program to run instead of this build's
//     --kind TEXT  only the kinds whose name contains TEXT ("none" always runs)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/test_plugins.h"
#include "support/child_process.h"
#include "support/jack_recorder.h"
#include "support/jack_server.h"
#include "support/xvfb.h"

namespace vell {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace tp = testplugins;

constexpr int kRate = 48000;
constexpr int kPeriodFrames = 256;
constexpr int kChain = 8;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double steadyMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// What one kind of request did to the audio.
struct Tally {
    std::vector<double> latenciesMs;
    std::int64_t skipped = 0;
    std::int64_t late = 0;
    std::int64_t xruns = 0;

    // The drop-out counters of a poll answer: each covers the time since the
    // previous poll, so every poll of a run is added.
    void countPoll(const json& result) {
        const json& dsp = result.at("dsp");
        skipped += dsp.at("skippedBlocks").get<std::int64_t>();
        late += dsp.at("lateBlocks").get<std::int64_t>();
        xruns += dsp.at("deviceXruns").get<std::int64_t>();
    }
};

// The session under test, talked to through its standard streams.
class Session {
public:
    Session(const std::string& host, const std::string& jackServer, bool windowed)
        : child_(test::ChildProcess::Options{
              .argv = windowed ? std::vector<std::string>{host, "session"}
                               : std::vector<std::string>{host, "session", "--headless"},
              .env = {"JACK_DEFAULT_SERVER=" + jackServer}}) {}

    bool started() const { return child_.started(); }

    // The result of `request` (an id is added), with the time to its answer
    // in `tally`; exits the program on a failure, which would void the run.
    json call(json request, Tally* tally = nullptr) {
        request["id"] = ++lastId_;
        const auto sent = Clock::now();
        if (!child_.writeStdin(request.dump() + "\n")) fail("could not write " + request.dump());
        for (;;) {
            const std::optional<std::string> line = child_.readLine(30s);
            if (!line) fail("no answer to " + request.dump());
            const json answer = json::parse(*line, nullptr, false);
            if (!answer.is_object() || answer.value("id", -1) != lastId_) continue;  // events
            if (tally != nullptr) tally->latenciesMs.push_back(msSince(sent));
            if (answer.value("ok", false) != true) fail(request.dump() + " failed: " + answer.dump());
            return answer.value("result", json());
        }
    }

    [[noreturn]] void fail(const std::string& what) {
        std::fprintf(stderr, "vell_contention: %s\n%s", what.c_str(), child_.errText().c_str());
        std::exit(1);
    }

private:
    test::ChildProcess child_;
    std::int64_t lastId_ = 0;
};

json pluginDescriptor(const tp::ClassInfo& info) {
    return {{"format", "vst3"}, {"path", tp::bundlePath(info.bundle)}, {"uid", info.uid()}};
}

json zamComp() {
    const test::ProcessResult scan = test::runProcess(
        {test::hostExecutable(), "scan", "--format", "vst3", "--path", "/usr/lib/vst3/ZamComp.vst3"});
    const json answer = json::parse(scan.out, nullptr, false);
    if (scan.exitStatus != 0 || !answer.is_object() || answer.value("plugins", json::array()).empty()) {
        std::fprintf(stderr, "vell_contention: ZamComp not found: %s%s\n", scan.out.c_str(), scan.err.c_str());
        std::exit(1);
    }
    return answer["plugins"][0];
}

// synth -> comp1 -> ... -> comp8 -> master; `masterGain` tells two of them apart.
json chainGraph(double masterGain) {
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}, {"gain", masterGain}},
                              {{"id", "synth"}, {"kind", "plugin"}}});
    json connections = json::array();
    std::string previous = "synth";
    for (int i = 1; i <= kChain; ++i) {
        const std::string name = "comp" + std::to_string(i);
        nodes.push_back({{"id", name}, {"kind", "plugin"}});
        connections.push_back({{"from", previous}, {"to", name}});
        previous = name;
    }
    connections.push_back({{"from", previous}, {"to", "master"}});
    return {{"nodes", nodes}, {"connections", connections}, {"output", "master"}};
}

// One kind of request: `step` sends one request (or, for a paced mix, as
// many as are due) and returns.
struct Kind {
    const char* name;
    std::function<void(Tally&)> step;
};

// Periods of `stereo` (interleaved), from frame `from` to `to`, that are
// exactly silent: what a skipped buffer plays. The recording starts on a
// period boundary.
std::int64_t silentPeriods(const std::vector<float>& stereo, std::size_t from, std::size_t to) {
    std::int64_t silent = 0;
    for (std::size_t period = (from + kPeriodFrames - 1) / kPeriodFrames; (period + 1) * kPeriodFrames <= to; ++period) {
        const auto first = stereo.begin() + static_cast<std::ptrdiff_t>(2 * period * kPeriodFrames);
        if (std::all_of(first, first + 2 * kPeriodFrames, [](float sample) { return sample == 0.0f; })) ++silent;
    }
    return silent;
}

// The blocks the session processed and the frames the server ran, taken at
// one moment: from a poll during which no period of the server began and
// after every client had run the current one. A server count read even a
// period apart from the poll counts a block that was played as lost, or
// hides one that was.
struct Snapshot {
    std::int64_t processedBlocks = 0;
    std::uint64_t serverFrames = 0;
};

// Polls until one falls between two periods. The drop-out counters of every
// poll go to `tally` when one is given.
Snapshot snapshot(Session& session, const test::JackRecorder& clock, Tally* tally) {
    for (int attempt = 1;; ++attempt) {
        const jack_nframes_t period = clock.periodStart();
        const bool ranBefore = clock.ranPeriod(period);
        const std::uint64_t serverBefore = clock.serverFrames();
        Tally ignored;
        const json answer = session.call({{"op", "engine"}, {"action", "poll"}}, &ignored);
        if (tally != nullptr) tally->countPoll(answer);
        const std::uint64_t serverAfter = clock.serverFrames();
        if (ranBefore && serverAfter == serverBefore && clock.periodStart() == period && clock.ranPeriod(period)) {
            return {answer.at("dsp").at("processedBlocks").get<std::int64_t>(), serverAfter};
        }
        if (attempt == 100) session.fail("no poll was answered within one period of the server");
    }
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Whether a kind's answers wait for a plug-in to start, restart or attach
// its editor (which alone takes tens of milliseconds), and are left out of
// the latency goal.
bool waitsForAPlugin(std::string_view kind) {
    return kind.find("load") != std::string_view::npos || kind == "setState" ||
           kind.find("Editor") != std::string_view::npos;
}

int run(double seconds, bool editors, const std::string& host, std::string_view only) {
    std::unique_ptr<test::Xvfb> display;
    if (editors) {
        display = std::make_unique<test::Xvfb>();
        if (!display->ready()) {
            std::fprintf(stderr, "vell_contention: Xvfb did not start: %s\n", display->error().c_str());
            return 1;
        }
    }
    test::JackServer server;  // also takes the JACK lock that tests share
    if (!server.start()) {
        std::fprintf(stderr, "vell_contention: jackd did not start: %s\n", server.output().c_str());
        return 1;
    }
    // A client of our own counts the periods the server runs and records
    // what the session plays (up to two minutes).
    const double recordSeconds = std::min(120.0, (seconds + 1) * 9 + 30);
    const auto capacity = static_cast<std::size_t>(recordSeconds * kRate);
    test::JackRecorder clock(server.name(), capacity);
    if (!clock.opened()) {
        std::fprintf(stderr, "vell_contention: no JACK client\n");
        return 1;
    }
    Session session(host, server.name(), editors);
    if (!session.started()) return 1;

    session.call({{"op", "engine"}, {"action", "setAudioActive"}, {"payload", {{"active", true}}}});
    if (!clock.connect("vell-plugin-host", 5s)) session.fail("the session's outputs did not appear");
    session.call({{"op", "load"}, {"slot", "synth"}, {"plugin", pluginDescriptor(tp::kExampleSynth)}});
    const json comp = zamComp();
    for (int i = 1; i <= kChain; ++i) {
        session.call({{"op", "load"}, {"slot", "comp" + std::to_string(i)}, {"plugin", comp}});
    }
    session.call({{"op", "engine"}, {"action", "graph"}, {"payload", chainGraph(1.0)}});
    session.call({{"op", "clock"}, {"pageMs", steadyMs()}});
    const json timeline = json::array({{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}});
    session.call({{"op", "transport"}, {"playing", true}, {"seconds", 0}, {"timeline", timeline}});
    session.call({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", {0x90, 60, 100}}});

    const std::string compState =
        session.call({{"op", "getState"}, {"slot", "comp8"}})["stateBase64"].get<std::string>();
    std::int64_t parameterId = -1;
    const json description = session.call({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "comp1"}}}});
    // A knob: continuous and writable, not the program or bypass switch
    // (a program change makes the plug-in ask for a restart).
    for (const json& parameter : description["parameters"]) {
        if (!parameter.value("readOnly", true) && !parameter.value("isProgramChange", true) &&
            !parameter.value("isBypass", true) && parameter.value("steps", -1) == 0) {
            parameterId = parameter["id"].get<std::int64_t>();
            break;
        }
    }
    if (parameterId < 0) session.fail("ZamComp has no continuous writable parameter");

    int turn = 0;  // alternates what consecutive requests change
    const auto poll = [&](Tally& tally) {
        tally.countPoll(session.call({{"op", "engine"}, {"action", "poll"}}, &tally));
    };
    const auto parameter = [&](Tally& tally) {
        const double value = (++turn % 2 == 0) ? 0.25 : 0.3;
        session.call({{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "comp1"}, {"id", parameterId}, {"value", value}}}},
                     &tally);
    };
    // An application's ordinary load: a meter poll at about 30 Hz and a
    // knob dragged at 100 Hz.
    Clock::time_point nextPoll = Clock::now(), nextParameter = Clock::now();
    const Kind kinds[] = {
        {"none", [](Tally&) { std::this_thread::sleep_for(10ms); }},
        {"poll 30 Hz + parameter 100 Hz",
         [&](Tally& tally) {
             const auto now = Clock::now();
             if (now >= nextPoll) {
                 nextPoll += 33ms;
                 poll(tally);
             }
             if (now >= nextParameter) {
                 nextParameter += 10ms;
                 parameter(tally);
             }
             std::this_thread::sleep_until(std::min(nextPoll, nextParameter));
         }},
        {"poll", poll},
        {"engine/describe",
         [&](Tally& tally) {
             session.call({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "comp1"}}}}, &tally);
         }},
        {"parameter", parameter},
        {"getState", [&](Tally& tally) { session.call({{"op", "getState"}, {"slot", "comp1"}}, &tally); }},
        {"load then unload (ZamComp)",
         [&](Tally& tally) {
             if (++turn % 2 == 0) {
                 session.call({{"op", "load"}, {"slot", "extra"}, {"plugin", comp}}, &tally);
             } else {
                 session.call({{"op", "unload"}, {"slot", "extra"}}, &tally);
             }
         }},
        {"graph swaps",
         [&](Tally& tally) {
             session.call({{"op", "engine"}, {"action", "graph"}, {"payload", chainGraph(++turn % 2 == 0 ? 1.0 : 0.99)}},
                          &tally);
         }},
        {"midi",
         [&](Tally& tally) {
             const double now = steadyMs();
             session.call({{"op", "midi"},
                           {"slot", "synth"},
                           {"events",
                            {{{"pageMs", now + 5}, {"bytes", {0x90, 72, 80}}}, {{"pageMs", now + 50}, {"bytes", {0x80, 72, 0}}}}}},
                          &tally);
         }},
        {"midiNow",
         [&](Tally& tally) {
             session.call({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", {++turn % 2 == 0 ? 0x90 : 0x80, 72, 80}}},
                          &tally);
         }},
        {"cancel", [&](Tally& tally) { session.call({{"op", "cancel"}, {"slot", "synth"}}, &tally); }},
        {"convertParameter",
         [&](Tally& tally) {
             session.call({{"op", "engine"}, {"action", "convertParameter"},
                           {"payload", {{"slot", "comp1"}, {"id", parameterId}, {"value", 0.5}}}},
                          &tally);
         }},
        {"transport",
         [&](Tally& tally) {
             session.call({{"op", "transport"}, {"playing", true}, {"seconds", ++turn % 2 == 0 ? 0.0 : 1.0},
                           {"timeline", timeline}},
                          &tally);
         }},
        {"clock", [&](Tally& tally) { session.call({{"op", "clock"}, {"pageMs", steadyMs()}}, &tally); }},
        {"hello", [&](Tally& tally) { session.call({{"op", "hello"}}, &tally); }},
        {"setState",
         [&](Tally& tally) { session.call({{"op", "setState"}, {"slot", "comp8"}, {"stateBase64", compState}}, &tally); }},
        {"8 loads then 8 unloads",
         [&](Tally& tally) {
             const bool loading = ++turn % 2 == 0;
             for (int i = 1; i <= kChain; ++i) {
                 const std::string slot = "extra" + std::to_string(i);
                 if (loading) {
                     session.call({{"op", "load"}, {"slot", slot}, {"plugin", comp}}, &tally);
                 } else {
                     session.call({{"op", "unload"}, {"slot", slot}}, &tally);
                 }
             }
         }},
        {"openEditor/closeEditor",
         [&](Tally& tally) {
             session.call({{"op", ++turn % 2 == 0 ? "openEditor" : "closeEditor"}, {"slot", "comp1"}}, &tally);
         }},
    };

    std::printf("%d s per kind; the example synth into %d ZamComp, %d frames at %d Hz (%.2f ms a period)\n\n",
                static_cast<int>(seconds), kChain, kPeriodFrames, kRate, kPeriodFrames * 1000.0 / kRate);
    std::printf("%-30s %9s %8s %8s %7s %7s %8s %6s %7s %9s %9s\n", "requests during playback", "requests", "due",
                "lost", "lost %", "silent", "skipped", "late", "xruns", "p50 ms", "p99 ms");
    std::int64_t allDue = 0, allLost = 0;
    double worstP99 = 0;
    for (const Kind& kind : kinds) {
        if (!editors && kind.name == std::string_view("openEditor/closeEditor")) continue;
        if (kind.name != std::string_view("none") && std::string_view(kind.name).find(only) == std::string_view::npos) {
            continue;
        }
        // The example synth is monophonic: a kind's note-off may have ended
        // the held note, whose silence would count as lost periods.
        session.call({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", {0x90, 60, 100}}});
        std::this_thread::sleep_for(300ms);  // let the last kind's work settle
        const Snapshot before = snapshot(session, clock, nullptr);
        const std::size_t recordedBefore = clock.recordedFrames();
        const auto start = Clock::now();
        Tally tally;
        nextPoll = nextParameter = start;
        while (msSince(start) < seconds * 1000) kind.step(tally);
        const Snapshot after = snapshot(session, clock, &tally);
        // Whatever the kind left loaded or open goes before the next one.
        if (kind.name == std::string_view("load then unload (ZamComp)") && turn % 2 == 0) {
            session.call({{"op", "unload"}, {"slot", "extra"}});
        }
        if (kind.name == std::string_view("8 loads then 8 unloads") && turn % 2 == 0) {
            for (int i = 1; i <= kChain; ++i) session.call({{"op", "unload"}, {"slot", "extra" + std::to_string(i)}});
        }
        if (kind.name == std::string_view("openEditor/closeEditor") && turn % 2 == 0) {
            session.call({{"op", "closeEditor"}, {"slot", "comp1"}});
        }

        const auto due = static_cast<std::int64_t>((after.serverFrames - before.serverFrames) / kPeriodFrames);
        const std::size_t recordedAfter = clock.recordedFrames();
        // A full recording no longer tells.
        const std::string silent =
            recordedAfter == capacity
                ? "-"
                : std::to_string(silentPeriods(clock.samples(), recordedBefore, recordedAfter));
        const std::int64_t processed = after.processedBlocks - before.processedBlocks;
        const std::int64_t lost = std::max<std::int64_t>(due - processed, 0);
        std::printf("%-30s %9zu %8lld %8lld %6.1f%% %7s %8lld %6lld %7lld %9.3f %9.3f\n", kind.name,
                    tally.latenciesMs.size(), static_cast<long long>(due), static_cast<long long>(lost),
                    due > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(due) : 0.0, silent.c_str(),
                    static_cast<long long>(tally.skipped), static_cast<long long>(tally.late),
                    static_cast<long long>(tally.xruns), percentile(tally.latenciesMs, 0.5),
                    percentile(tally.latenciesMs, 0.99));
        std::fflush(stdout);
        allDue += due;
        allLost += lost;
        if (!waitsForAPlugin(kind.name) && kind.name != std::string_view("none")) {
            worstP99 = std::max(worstP99, percentile(tally.latenciesMs, 0.99));
        }
    }
    std::printf("\nall kinds: %lld of %lld blocks lost; worst p99 of the kinds that start, restart or attach nothing: %.3f ms\n",
                static_cast<long long>(allLost), static_cast<long long>(allDue), worstP99);
    return 0;
}

}  // namespace
}  // namespace vell

int main(int argc, char** argv) {
    double seconds = 8;
    bool editors = false;
    std::string host = vell::test::hostExecutable();
    std::string_view only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        char* end = nullptr;
        if (argument == "--seconds" && i + 1 < argc) {
            seconds = std::strtod(argv[++i], &end);
            if (end != nullptr && *end == '\0' && seconds >= 1 && seconds <= 3600) continue;
        } else if (argument == "--editors") {
            editors = true;
            continue;
        } else if (argument == "--host" && i + 1 < argc) {
            host = argv[++i];
            continue;
        } else if (argument == "--kind" && i + 1 < argc) {
            only = argv[++i];
            continue;
        }
        std::fprintf(stderr,
                     "usage: vell_contention [--seconds N] [--editors] [--host PATH] [--kind TEXT]   (N from 1 to 3600, 8 by default)\n");
        return 2;
    }
    return vell::run(seconds, editors, host, only);
}

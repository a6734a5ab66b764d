#pragma once

// The platform's side of AudioOutput: which audio layers to try, how each
// names its default output, and what each reports that RtAudio does not pass
// on. Linux builds audio_backend_linux.cpp; another platform swaps that file.
// Every function runs on the control thread unless it says otherwise.

#include <RtAudio.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace vell::audio_backend {

// How to open one layer's default output device.
struct DefaultOutput {
    unsigned int deviceId = 0;
    RtAudioStreamFlags flags = 0;
};

// Keeps the platform's audio libraries from printing to standard error, so
// that the program's own log lines are the only text there. Idempotent.
void silenceLibraryDiagnostics();

// The audio layers to probe, best first.
std::span<const RtAudio::Api> outputApis();

// The default output of the layer `audio` was made for, found with as few
// device queries as that layer allows.
DefaultOutput defaultOutput(RtAudio& audio);

// Between openStream and startStream: routes a device-loss notification that
// the layer gives but RtAudio does not pass on to `lost` (a release store
// from the layer's own thread, which never blocks).
void watchForLoss(RtAudio& audio, std::atomic<bool>& lost);

// Between openStream and startStream: where the layer notifies every xrun
// but RtAudio only flags the next callback after one or more, counts each
// notification into `xruns` (a relaxed add from the layer's own thread) in
// place of RtAudio's flag.
void countXruns(RtAudio& audio, std::atomic<std::int64_t>& xruns);

// Device thread; never blocks. Whether a report that RtAudio's error callback
// delivers from the device thread means the device is gone, rather than a
// glitch the library recovers from by itself.
bool reportMeansLoss(const std::string& text);

// Whether the data callback asks RtAudio to halt the stream once the device
// is lost. Layers whose device thread goes on calling back from a loop that
// fails at once need it; where callbacks end by themselves, halting would
// only make RtAudio start a stopping thread of its own that races the close.
bool haltOnLoss(RtAudio& audio);

// After openStream: the output latency the layer reports, in milliseconds;
// 0 when it reports none.
double deviceLatencyMs(RtAudio& audio, double sampleRate);

// After startStream: the name of the device the stream plays to; empty when
// the layer cannot tell.
std::string deviceName(RtAudio& audio, const DefaultOutput& output);

}  // namespace vell::audio_backend

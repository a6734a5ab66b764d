/*
 * Captures two output ports of another JACK client as interleaved floats. The constructor opens
 * and activates the client; from then on JACK's thread calls process each period, which updates
 * the period counters but copies audio only after connect has set recording_. The test thread
 * follows progress through recorded_, whose release store and acquire load make the samples below
 * that count readable while recording goes on. A failed setup leaves client_ null, which opened()
 * reports.
 */
#include "support/jack_recorder.h"

#include <algorithm>
#include <thread>

namespace vell::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// JACK orders its clients' periods through futexes in shared memory, which
// the thread sanitizer cannot see, so reading another client's port buffers
// would look like a race with that client's writes. The copy is left
// uninstrumented; `recorded_` still orders it before the test's reads.
__attribute__((no_sanitize("thread"))) void interleave(const float* left, const float* right,
                                                       float* out, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

}  // namespace

// The buffer gets its full size here, two floats per frame, so that process never has to allocate.
JackRecorder::JackRecorder(const std::string& serverName, std::size_t capacityFrames)
    : samples_(capacityFrames * 2, 0.0f) {
    jack_status_t status{};
    client_ = jack_client_open("vell-recorder",
                               static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                               &status, serverName.c_str());
    if (client_ == nullptr) return;
    const char* names[2] = {"left", "right"};
    for (int i = 0; i < 2; ++i) {
        inputs_[i] = jack_port_register(client_, names[i], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    }
    // Activation comes last: process may run from that moment and uses client_ and inputs_.
    if (inputs_[0] == nullptr || inputs_[1] == nullptr ||
        jack_set_process_callback(client_, &JackRecorder::process, this) != 0 ||
        jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
    }
}

JackRecorder::~JackRecorder() {
    // Closing ends the process callbacks before the members they write to are destroyed.
    if (client_ != nullptr) jack_client_close(client_);
}

double JackRecorder::sampleRate() const {
    return client_ == nullptr ? 0.0 : static_cast<double>(jack_get_sample_rate(client_));
}

long JackRecorder::playbackLatency(const std::string& port) const {
    jack_port_t* found = client_ == nullptr ? nullptr : jack_port_by_name(client_, port.c_str());
    if (found == nullptr) return -1;
    jack_latency_range_t range{};
    jack_port_get_latency_range(found, JackPlaybackLatency, &range);
    return static_cast<long>(range.min);
}

bool JackRecorder::connect(const std::string& sourceClient, std::chrono::milliseconds timeout) {
    if (client_ == nullptr) return false;
    // JACK reads this as a regular expression; the anchor keeps a search for synth from matching
    // my-synth:left.
    const std::string pattern = "^" + sourceClient + ":";
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const char** ports = jack_get_ports(client_, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        // A client may register its ports one after the other, so fewer than two counts as not
        // ready and is tried again.
        const bool found = ports != nullptr && ports[0] != nullptr && ports[1] != nullptr;
        bool connected = found;
        for (int i = 0; found && i < 2; ++i) {
            connected = connected && jack_connect(client_, ports[i], jack_port_name(inputs_[i])) == 0;
        }
        jack_free(static_cast<void*>(ports));
        if (connected) {
            // Set once both inputs are connected, so that no recording begins with one channel
            // missing.
            recording_.store(true, std::memory_order_release);
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::size_t JackRecorder::recordedFrames() const { return recorded_.load(std::memory_order_acquire); }

bool JackRecorder::waitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    // The count is tested before the deadline, so a zero timeout works as a plain check. Asking
    // for more frames than the buffer holds waits out the whole timeout.
    while (recordedFrames() < frames) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<float> JackRecorder::samples() const {
    const std::size_t frames = recordedFrames();
    // process only writes past this count, so the copied range no longer changes.
    return {samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(frames * 2)};
}

int JackRecorder::process(jack_nframes_t frames, void* recorder) {
    auto& self = *static_cast<JackRecorder*>(recorder);
    self.serverFrames_.fetch_add(frames, std::memory_order_relaxed);
    // Stored before ranPeriods_, so a reader that sees a nonzero count also sees a real start and
    // not the initial 0.
    self.lastPeriodStart_.store(jack_last_frame_time(self.client_), std::memory_order_release);
    self.ranPeriods_.fetch_add(1, std::memory_order_release);
    if (!self.recording_.load(std::memory_order_acquire)) return 0;
    const std::size_t done = self.recorded_.load(std::memory_order_relaxed);
    // With room for 48000 frames and 47900 done, a period of 256 copies 100; once the buffer is
    // full it copies 0.
    const std::size_t count = std::min<std::size_t>(frames, self.samples_.size() / 2 - done);
    const auto* left = static_cast<const float*>(jack_port_get_buffer(self.inputs_[0], frames));
    const auto* right = static_cast<const float*>(jack_port_get_buffer(self.inputs_[1], frames));
    interleave(left, right, self.samples_.data() + done * 2, count);
    self.recorded_.store(done + count, std::memory_order_release);
    return 0;
}

}  // namespace vell::test

#include "audio/audio_backend.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

namespace vell::audio_backend {
namespace {

// JACK first: where a JACK server runs it owns the sound card, and PulseAudio
// or ALSA would only reach it through a bridge, if at all.
constexpr RtAudio::Api kOutputApis[] = {RtAudio::UNIX_JACK, RtAudio::LINUX_PULSE,
                                        RtAudio::LINUX_ALSA};

void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void ignoreJackMessage(const char*) {}

// JACK's thread; never blocks.
void onJackShutdown(void* lost) {
    static_cast<std::atomic<bool>*>(lost)->store(true, std::memory_order_release);
}

// JACK's notification thread; never blocks.
int onJackXrun(void* xruns) {
    static_cast<std::atomic<std::int64_t>*>(xruns)->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// RtAudio keeps its JACK client private, and its own shutdown handler closes
// the stream from a thread nobody joins, racing whatever the program does with
// the stream next. Member pointers formed in derived classes reach the client
// without instantiating anything, so the program can take that notification
// over before the client is activated.
struct RtAudioInternals : RtAudio {
    static RtApi* api(RtAudio& audio) { return audio.*(&RtAudioInternals::rtapi_); }
};
struct RtApiInternals : RtApi {
    static void* streamHandle(RtApi& api) { return (api.*(&RtApiInternals::stream_)).apiHandle; }
};

// The open stream's JACK client: every RtAudio 5 keeps it first in its JACK
// handle (RtAudio 6 reports errors without exceptions and would not build here).
jack_client_t* jackClient(RtAudio& audio) {
    void* handle = RtApiInternals::streamHandle(*RtAudioInternals::api(audio));
    return handle == nullptr ? nullptr : *static_cast<jack_client_t**>(handle);
}

// RtAudio's JACK device 0, which the stream connects to: the client owning
// the first port the server lists ("system", the sound card, on a normal
// setup). Read from the ports rather than from the new connections, which
// the server publishes only at its next period.
std::string jackDeviceName(jack_client_t* client) {
    std::string name;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
    if (ports != nullptr && ports[0] != nullptr) {
        const std::string port = ports[0];
        name = port.substr(0, port.find(':'));
    }
    jack_free(static_cast<void*>(ports));
    return name;
}

}  // namespace

void silenceLibraryDiagnostics() {
    static const bool silenced = [] {
        snd_lib_error_set_handler(&ignoreAlsaMessage);
        jack_set_error_function(&ignoreJackMessage);
        jack_set_info_function(&ignoreJackMessage);
        return true;
    }();
    static_cast<void>(silenced);
}

std::span<const RtAudio::Api> outputApis() { return kOutputApis; }

DefaultOutput defaultOutput(RtAudio& audio) {
    // Asking RtAudio for the default device would enumerate every device (on
    // JACK one new client per query); each layer's default is known instead:
    // JACK's device 0 is the first client with ports (normally the sound
    // card), PulseAudio lists its default sink first, and ALSA has a flag for
    // its "default" device.
    if (audio.getCurrentApi() == RtAudio::LINUX_ALSA) return {0, RTAUDIO_ALSA_USE_DEFAULT};
    return {};
}

void watchForLoss(RtAudio& audio, std::atomic<bool>& lost) {
    if (audio.getCurrentApi() != RtAudio::UNIX_JACK) return;
    // A JACK client holds one shutdown callback; ours replaces RtAudio's.
    if (jack_client_t* client = jackClient(audio)) jack_on_shutdown(client, &onJackShutdown, &lost);
}

void countXruns(RtAudio& audio, std::atomic<std::int64_t>& xruns) {
    if (audio.getCurrentApi() != RtAudio::UNIX_JACK) return;
    // A JACK client holds one xrun callback; ours replaces RtAudio's, which
    // sets a flag that several xruns between two periods raise only once.
    // ALSA's underruns reach the data callback's flag; PulseAudio reports none.
    if (jack_client_t* client = jackClient(audio)) jack_set_xrun_callback(client, &onJackXrun, &xruns);
}

bool reportMeansLoss(const std::string& text) {
    // ALSA reports an underrun this way and prepares the device again itself;
    // every other report from the device thread (a PulseAudio write to a dead
    // server, ALSA write errors, JACK changing its period) ends the stream.
    return text != "RtApiAlsa::callbackEvent: audio write error, underrun.";
}

bool haltOnLoss(RtAudio& audio) {
    // PulseAudio's and ALSA's threads spin on a dead device; JACK stops
    // calling once its server is gone or has refused the stream.
    return audio.getCurrentApi() != RtAudio::UNIX_JACK;
}

double deviceLatencyMs(RtAudio& audio, double sampleRate) {
    // JACK: the playback latency of the ports the stream connects to;
    // ALSA: the delay it measured so far; PulseAudio reports none.
    const long frames = audio.getStreamLatency();
    return frames > 0 ? static_cast<double>(frames) * 1000.0 / sampleRate : 0.0;
}

std::string deviceName(RtAudio& audio, const DefaultOutput& output) {
    switch (audio.getCurrentApi()) {
    case RtAudio::UNIX_JACK:
        if (jack_client_t* client = jackClient(audio)) return jackDeviceName(client);
        return {};
    case RtAudio::LINUX_ALSA:
        return "default";
    default:
        // PulseAudio answers from the list it read when the stream opened.
        return audio.getDeviceInfo(output.deviceId).name;
    }
}

}  // namespace vell::audio_backend

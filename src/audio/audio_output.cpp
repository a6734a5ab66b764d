#include "audio/audio_output.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "audio/audio_backend.h"
#include "core/log_line.h"

namespace vell {
namespace {

// The JACK client name and PulseAudio stream name the device sees.
constexpr char kStreamName[] = "vell-plugin-host";

// RtAudio's error callback carries no user pointer, but each report arrives on
// the thread whose work failed. The data callback marks the device thread with
// its output; on any other thread the report comes from a control-thread call
// into the library.
thread_local AudioOutput* deviceThreadOutput = nullptr;

void onLibraryReport(RtAudioError::Type, const std::string& text) {
    if (AudioOutput* output = deviceThreadOutput) {  // device thread; never blocks
        if (audio_backend::reportMeansLoss(text)) output->deviceLost.store(true, std::memory_order_release);
        return;
    }
    logLine(LogLevel::warn, "audio device: " + text);
}

// The rate the device itself runs at; 0 when it cannot be asked.
unsigned int nativeRate(RtAudio& audio, unsigned int deviceId) {
    try {
        return audio.getDeviceInfo(deviceId).preferredSampleRate;
    } catch (const RtAudioError&) {
        return 0;
    }
}

bool compiled(RtAudio::Api api) {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
}

}  // namespace

struct AudioOutput::Device {
    std::unique_ptr<RtAudio> stream;      // null while closed
    audio_backend::DefaultOutput target;  // the device of stream's layer
    unsigned int grantedFrames = 0;       // period the layer settled on
    unsigned int bufferCount = 0;         // periods the layer buffers; 0 when it does not say
    bool haltOnLoss = false;              // read by the device thread, set before it starts

    // Tries each audio layer in turn; false with the reason, or every layer's
    // refusal, in `failures`.
    bool open(AudioOutput& owner, double rate, int frames, std::string& failures);
    // Opens the default output of `audio`'s layer. Throws RtAudioError.
    void openStream(RtAudio& audio, AudioOutput& owner, unsigned int rate, unsigned int frames);
    void close();

    static int dataCallback(void* out, void* in, unsigned int frames, double streamTime,
                            RtAudioStreamStatus status, void* user);
};

bool AudioOutput::Device::open(AudioOutput& owner, double rate, int frames,
                               std::string& failures) {
    if (!(rate >= 1.0 && rate < 4294967296.0)) {
        failures = "the sample rate is not a positive 32-bit integer";
        return false;
    }
    const auto deviceRate = static_cast<unsigned int>(rate);
    // A period of 0 lets the layer choose.
    const unsigned int period = frames > 0 ? static_cast<unsigned int>(frames) : 0;
    for (const RtAudio::Api api : audio_backend::outputApis()) {
        // RtAudio falls back to probing every layer, and printing, for one it lacks.
        if (!compiled(api)) continue;
        try {
            auto audio = std::make_unique<RtAudio>(api);
            audio->showWarnings(false);
            openStream(*audio, owner, deviceRate, period);
            stream = std::move(audio);
            return true;
        } catch (const RtAudioError& refusal) {
            if (!failures.empty()) failures += "; ";
            failures += RtAudio::getApiName(api) + ": " + refusal.what();
        }
    }
    return false;
}

void AudioOutput::Device::openStream(RtAudio& audio, AudioOutput& owner, unsigned int rate,
                                     unsigned int frames) {
    target = audio_backend::defaultOutput(audio);
    RtAudio::StreamParameters parameters;
    parameters.deviceId = target.deviceId;
    parameters.nChannels = 2;
    RtAudio::StreamOptions options;
    options.flags = target.flags;
    options.streamName = kStreamName;
    const auto openAt = [&](unsigned int streamRate) {
        grantedFrames = frames;
        audio.openStream(&parameters, nullptr, RTAUDIO_FLOAT32, streamRate, &grantedFrames,
                         &Device::dataCallback, &owner, &options, &onLibraryReport);
    };
    try {
        openAt(rate);
    } catch (const RtAudioError& refusal) {
        // A device that exists but runs at another rate (a JACK server does not
        // resample) is opened at its own rate: the caller reads the granted one.
        const unsigned int own =
            refusal.getType() == RtAudioError::SYSTEM_ERROR ? nativeRate(audio, target.deviceId) : 0;
        if (own == 0 || own == rate) throw;
        openAt(own);
    }
    bufferCount = options.numberOfBuffers;
}

void AudioOutput::Device::close() {
    if (!stream) return;
    // Never stopStream first: on JACK it waits for a period that never comes
    // once the server is gone. Closing a running stream deactivates it.
    if (stream->isStreamOpen()) stream->closeStream();
    stream.reset();
}

// Device thread; never blocks, allocates nothing.
int AudioOutput::Device::dataCallback(void* out, void*, unsigned int frames, double,
                                      RtAudioStreamStatus status, void* user) {
    auto* output = static_cast<AudioOutput*>(user);
    deviceThreadOutput = output;
    // RtAudio flags the first callback after an xrun; layers whose xruns
    // audio_backend counts itself never raise the flag.
    if ((status & RTAUDIO_OUTPUT_UNDERFLOW) != 0) output->xruns.fetch_add(1, std::memory_order_relaxed);
    auto* samples = static_cast<float*>(out);
    std::fill_n(samples, static_cast<std::size_t>(frames) * static_cast<std::size_t>(output->channels),
                0.0f);
    // Aborting parks a layer's spinning device thread until the stream is closed.
    if (output->device->haltOnLoss && output->deviceLost.load(std::memory_order_acquire)) return 2;
    if (output->renderer) output->renderer(samples, static_cast<int>(frames));
    return 0;
}

AudioOutput::AudioOutput() : device(std::make_unique<Device>()) {}

AudioOutput::~AudioOutput() { stop(); }

bool AudioOutput::start(double requestedRate, int bufferFrames, Renderer next, std::string& error) {
    stop();
    renderer = nullptr;
    renderer = std::move(next);
    deviceLost.store(false, std::memory_order_release);
    channels = 2;
    failureDetail.clear();
    audio_backend::silenceLibraryDiagnostics();

    std::string failures;
    if (!device->open(*this, requestedRate, bufferFrames, failures)) {
        logLine(LogLevel::error, "audio device could not be opened: " + failures);
        error = "ma_device_init failed";
        failureDetail = failures;
        return false;
    }

    RtAudio& stream = *device->stream;
    sampleRate = stream.getStreamSampleRate();
    periodFrames = static_cast<std::int32_t>(device->grantedFrames);
    bufferLatencyMs = static_cast<double>(device->grantedFrames) * 1000.0 *
                      static_cast<double>(std::max(1u, device->bufferCount)) / sampleRate;
    deviceLatencyMs = audio_backend::deviceLatencyMs(stream, sampleRate);
    device->haltOnLoss = audio_backend::haltOnLoss(stream);
    audio_backend::watchForLoss(stream, deviceLost);
    audio_backend::countXruns(stream, xruns);

    // With the error callback installed RtAudio reports through it instead of
    // throwing; the catch only guards the documented exception.
    std::string refusal;
    try {
        stream.startStream();
    } catch (const RtAudioError& e) {
        refusal = e.what();
    }
    if (!stream.isStreamRunning()) {
        logLine(LogLevel::error, "audio device could not be started" + (refusal.empty() ? "" : ": " + refusal));
        device->close();
        error = "ma_device_start failed";
        failureDetail = refusal.empty() ? "the stream did not start" : refusal;
        return false;
    }
    if (std::string name = audio_backend::deviceName(stream, device->target); !name.empty()) {
        deviceName = std::move(name);
    }
    running = true;
    return true;
}

void AudioOutput::stop() {
    device->close();
    running = false;
}

}  // namespace vell

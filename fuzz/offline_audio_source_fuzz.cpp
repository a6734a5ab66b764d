// WAV clips from arbitrary files: the decoded and the streaming loader must
// agree on every file and on every sample, in any reading order, and a
// streaming source whose file shrinks under it may only fall silent.
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "audio/offline_audio_source.h"
#include "fuzz_support.h"

namespace {

using vell::OfflineAudioSource;
using vell::fuzz::check;

// One scratch file per process, rewritten for every input; the loaders take
// a path, so the input has to live in the file system.
class ScratchFile {
public:
    ScratchFile() {
        char pattern[] = "/tmp/vell-fuzz-wav-XXXXXX";
        fd_ = mkstemp(pattern);
        check(fd_ >= 0, "the scratch file can be created");
        path_ = pattern;
    }
    ~ScratchFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void write(const std::uint8_t* data, std::size_t size) {
        check(::ftruncate(fd_, 0) == 0, "the scratch file can be emptied");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t count = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            check(count > 0, "the scratch file can be written");
            done += static_cast<std::size_t>(count);
        }
    }
    void truncate(std::size_t size) {
        check(::ftruncate(fd_, static_cast<off_t>(size)) == 0, "the scratch file can be cut");
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Frames visited per pass; enough to cross several 4096-frame windows.
constexpr std::uint64_t kMaxVisited = 12000;

// Every frame start, every midpoint and the end, forwards, then backwards,
// then in strides that jump between windows.
std::vector<double> positions(const OfflineAudioSource& source) {
    const std::uint64_t frames = std::min<std::uint64_t>(source.frames(), kMaxVisited);
    const double rate = source.sampleRate();
    std::vector<double> out;
    for (std::uint64_t f = 0; f <= frames; ++f) {
        out.push_back(static_cast<double>(f) / rate);
        out.push_back((static_cast<double>(f) + 0.5) / rate);
    }
    for (std::uint64_t f = frames + 1; f-- > 0;) out.push_back((static_cast<double>(f) + 0.25) / rate);
    // Each jump may load a new window, so a few dozen are plenty.
    for (std::uint64_t k = 0; k < 48; ++k) {
        out.push_back(static_cast<double>(k * 4099 % (frames + 1)) / rate);
    }
    out.push_back(static_cast<double>(source.frames()) / rate);
    out.push_back(-1e-9);
    return out;
}

bool same(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScratchFile file;
    file.write(data, size);

    OfflineAudioSource decoded;
    OfflineAudioSource streamed;
    std::string decodedError;
    std::string streamedError;
    const bool decodedOk = decoded.load(file.path(), decodedError);
    const bool streamedOk = streamed.loadStreaming(file.path(), streamedError);
    check(decodedOk == streamedOk, "both loaders accept the same files");
    // The size check is the one rule whose message names the variant.
    if (!decodedOk && size >= 44) check(decodedError == streamedError, "both give the same reason");
    if (!decodedOk) return 0;

    check(decoded.frames() == streamed.frames() && decoded.channels() == streamed.channels() &&
              decoded.sampleRate() == streamed.sampleRate(),
          "both loaders see the same layout");
    check(decoded.channels() >= 1 && decoded.channels() <= 2 && decoded.sampleRate() >= 8000 &&
              decoded.sampleRate() <= 192000,
          "only mono or stereo at 8 to 192 kHz loads");

    const std::vector<double> at = positions(decoded);
    for (const double seconds : at) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const float a = decoded.sample(seconds, channel);
            const float b = streamed.sample(seconds, channel);
            check(std::isfinite(a), "samples are finite");
            check(same(a, b), "streaming and decoded give the same sample");
        }
    }
    check(!streamed.readFailed(), "an intact file never fails a window read");

    // Cut the file under the open stream: reads that fail silence the source
    // for good; whatever is still read is still right.
    file.truncate(size / 2);
    bool silenced = false;
    for (auto it = at.rbegin(); it != at.rend(); ++it) {
        const float a = decoded.sample(*it, 0);
        const float b = streamed.sample(*it, 0);
        silenced = silenced || streamed.readFailed();
        check(silenced ? b == 0.0f : same(a, b), "a shrunk file gives the right samples or silence");
    }
    return 0;
}

/*
 * Moves whole states through a VST3 stream in pieces, looping because a stream may transfer fewer
 * bytes than asked for.
 */
#include "bundle/state_stream.h"

#include <algorithm>

namespace vell::testplugins {

using namespace Steinberg;

bool readStream(IBStream* stream, std::string& bytes) {
    // Stops a stream that never ends: reaching 67,108,864 bytes gives false.
    constexpr std::size_t kLimit = 64u << 20;
    if (stream == nullptr) return false;
    bytes.clear();
    char chunk[4096];
    while (bytes.size() < kLimit) {
        int32 read = 0;
        if (stream->read(chunk, sizeof chunk, &read) != kResultOk) return false;
        // Success with no bytes marks the end of the stream.
        if (read <= 0) return true;
        bytes.append(chunk, static_cast<std::size_t>(read));
    }
    return false;
}

bool writeStream(IBStream* stream, std::string_view bytes) {
    if (stream == nullptr) return false;
    while (!bytes.empty()) {
        auto size = static_cast<int32>(std::min<std::size_t>(bytes.size(), 1u << 20));
        int32 written = 0;
        // Writing nothing counts as failure, as the loop would otherwise never finish.
        if (stream->write(const_cast<char*>(bytes.data()), size, &written) != kResultOk || written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace vell::testplugins

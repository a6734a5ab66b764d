/*
 * Writes a mono and a stereo 16-bit WAV file under /tmp and rewrites JSON requests to name them.
 * Constructing Clips creates both files and destroying it deletes them, so it must outlive any use
 * of a request that redirectFiles has changed.
 */
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"

namespace vell::fuzz {

// Two small WAV clips; every "filePath" in a description is pointed at one
// of them, so no input can make compile read an arbitrary file.
class Clips {
public:
    Clips() : mono(write(1)), stereo(write(2)) {}
    ~Clips() {
        ::unlink(mono.c_str());
        ::unlink(stereo.c_str());
    }
    // A copy would delete the files while the other object still names them.
    Clips(const Clips&) = delete;
    Clips& operator=(const Clips&) = delete;

    const std::string mono;
    const std::string stereo;

private:
    static std::string write(std::uint16_t channels) {
        char pattern[] = "/tmp/vell-fuzz-clip-XXXXXX";
        // mkstemp replaces the X's in pattern with the name it chose, which is what gets returned.
        const int fd = mkstemp(pattern);
        check(fd >= 0, "a clip file can be created");
        const std::uint32_t frames = 300;
        const std::uint32_t dataBytes = frames * channels * 2;
        std::vector<std::uint8_t> bytes;
        const auto put = [&](std::uint32_t value, int size) {
            // Lowest byte first, as WAV requires: 48000 in four bytes becomes 80 BB 00 00.
            for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        };
        const auto tag = [&](const char* text) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(text[i]));
        };
        tag("RIFF");
        // Counts what follows this field: 36 header bytes plus the samples, so 636 for mono.
        put(36 + dataBytes, 4);
        tag("WAVE");
        tag("fmt ");
        put(16, 4);
        put(1, 2);
        put(channels, 2);
        put(48000, 4);
        put(48000u * channels * 2, 4);
        put(channels * 2u, 2);
        put(16, 2);
        tag("data");
        put(dataBytes, 4);
        // The product wraps at 32 bits and its upper half is the sample, giving varied but
        // repeatable data.
        for (std::uint32_t i = 0; i < frames * channels; ++i) put((i * 2654435761u) >> 16, 2);
        check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
              "a clip file can be written");
        ::close(fd);
        return pattern;
    }
};

inline void redirectFiles(nlohmann::json& value, const Clips& clips) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "filePath") {
                // The length of the given text picks the clip, so an input can reach both: "a.wav"
                // has five characters and gets mono. Even lengths, empty text and values that are
                // not strings get stereo.
                member = (member.is_string() && member.get<std::string>().size() % 2 == 1) ? clips.mono
                                                                                           : clips.stereo;
            } else {
                redirectFiles(member, clips);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) redirectFiles(element, clips);
    }
}

}  // namespace vell::fuzz

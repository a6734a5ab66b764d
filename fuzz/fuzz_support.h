#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The entry point every target defines. libFuzzer calls it in fuzzing builds;
// the replay driver calls it for every saved input in the normal builds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vell::fuzz {

// A property that must hold for every input. A violation aborts, which both
// libFuzzer and the replay driver report as a failure, with this message.
inline void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

inline std::string asText(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Takes fixed-size values off the front of the input. Past the end every
// value reads as zero bytes, so a short input is still a complete one.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        unsigned char bytes[sizeof(T)] = {};
        const std::size_t count = size_ < sizeof(T) ? size_ : sizeof(T);
        if (count > 0) std::memcpy(bytes, data_, count);
        data_ += count;
        size_ -= count;
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t remaining() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace vell::fuzz

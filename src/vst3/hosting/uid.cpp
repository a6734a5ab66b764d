#include "vst3/hosting/uid.h"

#include <array>
#include <cstring>

namespace vell::vst3 {
namespace {

// The order in which the text's byte pairs map onto memory: a COM GUID keeps
// its first three fields (4, 2 and 2 bytes) little-endian.
constexpr std::array<int, 16> kMemoryOrder{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::array<int, 16> kComOrder{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UID::UID(const Steinberg::TUID& source) { std::memcpy(bytes, source, sizeof bytes); }

std::optional<UID> UID::fromString(std::string_view text, bool comFormat) {
    return parse(text, comFormat, Pairs::strict);
}

std::optional<UID> UID::fromDescriptorText(std::string_view text) {
    return parse(text, false, Pairs::lenient);
}

std::optional<UID> UID::parse(std::string_view text, bool comFormat, Pairs pairs) {
    if (text.size() != 32) return std::nullopt;
    const auto& order = comFormat ? kComOrder : kMemoryOrder;
    UID uid;
    for (std::size_t pair = 0; pair < 16; ++pair) {
        const int high = hexValue(text[2 * pair]);
        const int low = hexValue(text[2 * pair + 1]);
        int value = high * 16 + low;
        if (high < 0 || low < 0) {
            if (pairs == Pairs::strict) return std::nullopt;
            value = high < 0 ? 0 : high;
        }
        uid.bytes[order[pair]] = static_cast<char>(value);
    }
    return uid;
}

std::string UID::toString(bool comFormat) const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto& order = comFormat ? kComOrder : kMemoryOrder;
    std::string text(32, '0');
    for (std::size_t pair = 0; pair < 16; ++pair) {
        const auto byte = static_cast<unsigned char>(bytes[order[pair]]);
        text[2 * pair] = kDigits[byte >> 4];
        text[2 * pair + 1] = kDigits[byte & 0x0F];
    }
    return text;
}

bool UID::isZero() const {
    for (const char b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

bool UID::operator==(const UID& other) const {
    return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

}  // namespace vell::vst3

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pluginterfaces/base/funknown.h>

namespace vell::vst3 {

// A class or interface identifier: 16 bytes, compared as bytes.
class UID {
public:
    UID() = default;  // all zero
    explicit UID(const Steinberg::TUID& bytes);

    // 32 hexadecimal digits, either case, no separators. With comFormat the
    // text is read as a GUID's fields (the first three little-endian), as a
    // COM platform prints them; without it, as the bytes in memory order.
    static std::optional<UID> fromString(std::string_view text, bool comFormat = false);
    // The class uid of a plug-in descriptor: 32 characters in memory order,
    // each pair read as a scanf "%2x" would read it. Either case works; a pair
    // that does not start with a hexadecimal digit reads as 0 and one whose
    // second character is not a digit as its first digit alone, so such a
    // text names no class rather than being refused. Null unless the text has
    // 32 characters.
    static std::optional<UID> fromDescriptorText(std::string_view text);

    // 32 upper-case hexadecimal digits in the same two forms as fromString.
    std::string toString(bool comFormat = false) const;

    const Steinberg::TUID& data() const { return bytes; }
    bool isZero() const;

    bool operator==(const UID& other) const;

private:
    enum class Pairs { strict, lenient };
    static std::optional<UID> parse(std::string_view text, bool comFormat, Pairs pairs);

    Steinberg::TUID bytes{};
};

}  // namespace vell::vst3

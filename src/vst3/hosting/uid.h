#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pluginterfaces/base/funknown.h>

namespace VST3 {

// A class or interface identifier: 16 bytes, compared as bytes.
class UID {
public:
    UID() = default;  // all zero
    explicit UID(const Steinberg::TUID& bytes);

    // 32 hexadecimal digits, either case, no separators. With comFormat the
    // text is read as a GUID's fields (the first three little-endian), as a
    // COM platform prints them; without it, as the bytes in memory order.
    static std::optional<UID> fromString(std::string_view text, bool comFormat = false);

    // 32 upper-case hexadecimal digits in the same two forms as fromString.
    std::string toString(bool comFormat = false) const;

    const Steinberg::TUID& data() const { return bytes; }
    bool isZero() const;

    bool operator==(const UID& other) const;

private:
    Steinberg::TUID bytes{};
};

}  // namespace VST3

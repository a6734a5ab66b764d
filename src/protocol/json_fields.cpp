/*
 * Reads optional JSON members into C++ values without throwing on a wrong type. The typed readers
 * go through findMember, so a value that is not an object acts like one lacking the key and yields
 * the fallback, while an explicit null counts as present with the wrong type. When a reader
 * returns false, `out` keeps its earlier value.
 */
#include "protocol/json_fields.h"

#include <cmath>
#include <limits>

namespace vell {

const nlohmann::json* findMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::int64_t saturatedInteger(const nlohmann::json& number) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Must come before the is_number_integer test, which is also true for unsigned values; there
    // 2^63 would come out negative instead of saturating.
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(value);
    }
    if (number.is_number_integer()) return number.get<std::int64_t>();
    if (number.is_number_float()) {
        const double value = std::trunc(number.get<double>());
        // NaN compares false with both bounds below and would reach the cast, where converting it
        // is undefined.
        if (std::isnan(value)) return 0;
        // 2^63 is the first double beyond the range; -2^63 itself is in range.
        if (value >= 9223372036854775808.0) return max;
        if (value < -9223372036854775808.0) return min;
        return static_cast<std::int64_t>(value);
    }
    return 0;
}

bool numberMember(const nlohmann::json& object, const char* key, double fallback, double& out) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr) {
        out = fallback;
        return true;
    }
    if (!member->is_number()) return false;
    out = member->get<double>();
    return true;
}

bool integerMember(const nlohmann::json& object, const char* key, std::int64_t fallback,
                   std::int64_t& out) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr) {
        out = fallback;
        return true;
    }
    if (!member->is_number()) return false;
    // Fractions and huge values are accepted, not refused: 2.7 gives 2 and 1e30 gives the largest
    // int64.
    out = saturatedInteger(*member);
    return true;
}

bool boolMember(const nlohmann::json& object, const char* key, bool fallback, bool& out) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr) {
        out = fallback;
        return true;
    }
    if (!member->is_boolean()) return false;
    out = member->get<bool>();
    return true;
}

bool stringMember(const nlohmann::json& object, const char* key, const std::string& fallback,
                  std::string& out) {
    const nlohmann::json* member = findMember(object, key);
    if (member == nullptr) {
        out = fallback;
        return true;
    }
    if (!member->is_string()) return false;
    out = member->get<std::string>();
    return true;
}

std::string jsonExcerpt(const nlohmann::json& value, std::size_t limit) {
    // The whole value is serialised before it is cut, so the cost follows the size of the value
    // and not `limit`.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > limit) {
        // Leaves room for the three dots: a limit of 120 cuts at 117 or a little earlier. A limit
        // of 3 or less leaves only the dots.
        std::size_t cut = limit > 3 ? limit - 3 : 0;
        // Never split a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "...";
    }
    return text;
}

}  // namespace vell

/*
 * Writes the parameter values as text, one key=value line each, such as cutoff=0.52, and reads
 * them back. Lines are matched by key, so their order does not matter.
 */
#include "synth_state.h"

#include <charconv>

namespace vell::example {

std::string formatSynthState(const ParameterValues& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        char number[32];
        // The shortest form that reads back as the same double, independent of locale; it fits
        // easily in 32 characters.
        auto result = std::to_chars(number, number + sizeof number, values[i]);
        text += kParameters[i].key;
        text += '=';
        text.append(number, static_cast<std::size_t>(result.ptr - number));
        text += '\n';
    }
    return text;
}

bool parseSynthState(std::string_view text, ParameterValues& values) {
    // Work on a copy so that a bad line leaves the caller's values untouched. Missing keys keep
    // the caller's value, and the last of duplicate keys wins.
    ParameterValues parsed = values;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) return false;
        auto key = line.substr(0, equals);
        auto number = line.substr(equals + 1);
        double value = 0;
        auto [ptr, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // The whole text after the equals sign must be a number, so 0.5x fails; the negated range
        // test also rejects NaN.
        if (error != std::errc() || ptr != number.data() + number.size() || !(value >= 0 && value <= 1))
            return false;
        std::size_t index = 0;
        while (index < kParameters.size() && key != kParameters[index].key) ++index;
        if (index == kParameters.size()) return false;
        parsed[index] = value;
    }
    values = parsed;
    return true;
}

}  // namespace vell::example

/*
 * Converts a PluginConfig to and from key=value lines. One table drives both directions: it ties
 * each key to a field and to either a largest number or a list of words. parseConfig splits the
 * text, and parseLine sends each line to the parameter or the table route by its prefix.
 * formatConfig walks the same table, then the parameters, and writes what differs from the
 * defaults. The text names parameters by id while the config stores them by position, so both
 * directions must be given the same id list.
 */
#include "core/plugin_config.h"

#include <charconv>
#include <cmath>
#include <initializer_list>

#include "test_plugins.h"

namespace vell::testplugins {
namespace {

// A key with its field. Choice keys list their value names in the order of
// the field's values; number keys accept decimal values up to `maximum`.
struct Key {
    const char* name;
    // A pointer to member, so config.*field reaches this key's value in whichever PluginConfig is
    // at hand.
    std::uint32_t PluginConfig::*field;
    // Not consulted for choice keys, which give 0 here.
    std::uint32_t maximum;
    std::initializer_list<const char*> choices;
};

// A word's index is the number stored, so the words must stay in step with the enumerations:
// sampleSizes=both is index 2, kSampleSizesBoth. The order of the entries is also the line order
// of formatConfig.
const Key kKeys[] = {
    {"latency", &PluginConfig::latency, kNever, {}},
    {"tail", &PluginConfig::tail, kNever, {}},
    {"sampleSizes", &PluginConfig::sampleSizes, 0, {"32", "64", "both", "none"}},
    {"setProcessing", &PluginConfig::setProcessing, 0, {"ok", "notImplemented", "fail"}},
    {"failSetupProcessing", &PluginConfig::failSetupProcessing, 0, {"0", "1"}},
    {"failActivate", &PluginConfig::failActivate, 0, {"0", "1"}},
    {"failProcessAfter", &PluginConfig::failProcessAfter, kNever, {}},
    {"refuseState", &PluginConfig::refuseState, 0, {"0", "1"}},
    {"failGetState", &PluginConfig::failGetState, 0, {"0", "1"}},
    {"inputChannels", &PluginConfig::inputChannels, kMaxChannels, {}},
    {"sidechainChannels", &PluginConfig::sidechainChannels, kMaxChannels, {}},
    {"outputChannels", &PluginConfig::outputChannels, kMaxChannels, {}},
    {"silenceFlags", &PluginConfig::silenceFlags, 0, {"0", "1"}},
    {"record", &PluginConfig::record, 0, {"0", "1"}},
    {"transportProbe", &PluginConfig::transportProbe, 0, {"0", "1"}},
    {"editorWidth", &PluginConfig::editorWidth, 4096, {}},
    {"editorHeight", &PluginConfig::editorHeight, 4096, {}},
    {"editorResizable", &PluginConfig::editorResizable, 0, {"0", "1"}},
    {"editorMaxWidth", &PluginConfig::editorMaxWidth, 4096, {}},
    {"editorMaxHeight", &PluginConfig::editorMaxHeight, 4096, {}},
    {"editorRequest", &PluginConfig::editorRequest, 0, {"none", "attach", "timer"}},
    {"editorRequestWidth", &PluginConfig::editorRequestWidth, 4096, {}},
    {"editorRequestHeight", &PluginConfig::editorRequestHeight, 4096, {}},
    {"editorZeroSize", &PluginConfig::editorZeroSize, 0, {"none", "before", "after", "always"}},
    {"editorTimerMs", &PluginConfig::editorTimerMs, 10000, {}},
    {"controllerTimerMs", &PluginConfig::controllerTimerMs, 10000, {}},
    // The editor as an XEmbed client.
    {"editorXEmbed", &PluginConfig::editorXEmbed, 0, {"off", "waits", "setsMapped"}},
    {"printCalls", &PluginConfig::printCalls, 0, {"0", "1"}},
    {"throwIn", &PluginConfig::throwIn, 0, {"none", "create", "setState", "getState", "activate", "process"}},
    {"hangIn", &PluginConfig::hangIn, 0, {"none", "create", "setState", "getState", "activate", "process"}},
    {"spinIn", &PluginConfig::spinIn, 0, {"none", "create", "setState", "getState", "activate", "process"}},
    {"spinUs", &PluginConfig::spinUs, 10000000, {}},
    {"overRelease", &PluginConfig::overRelease, 0, {"0", "1"}},
};

constexpr std::string_view kParameterPrefix = "param.";

bool parseNumber(std::string_view text, std::uint32_t maximum, std::uint32_t& value) {
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The digits must fill the whole text, so an empty value, 12x, +5 and -1 all fail. Reading in
    // 64 bits lets 4294967296 parse and then fail against the maximum. On failure value is left
    // unchanged.
    if (error != std::errc() || end != text.data() + text.size() || number > maximum) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

bool parseKey(const Key& key, std::string_view value, PluginConfig& config) {
    if (key.choices.size() == 0) return parseNumber(value, key.maximum, config.*key.field);
    std::uint32_t index = 0;
    for (const char* choice : key.choices) {
        if (value == choice) {
            config.*key.field = index;
            return true;
        }
        ++index;
    }
    return false;
}

bool parseParameter(std::string_view idText, std::string_view valueText,
                    std::span<const std::uint32_t> parameterIds, PluginConfig& config) {
    std::uint32_t id = 0;
    if (!parseNumber(idText, kNever, id)) return false;
    double value = 0;
    auto [end, error] = std::from_chars(valueText.data(), valueText.data() + valueText.size(), value);
    // from_chars also reads nan and inf. NaN would pass both range comparisons, as each is false
    // for it, so isfinite has to reject it.
    if (error != std::errc() || end != valueText.data() + valueText.size() || !std::isfinite(value) ||
        value < 0 || value > 1)
        return false;
    // Turns the id into its position: with the ids 7 and 9, param.9=0.5 sets parameters[1]. An id
    // the class does not list makes the line fail.
    for (std::size_t i = 0; i < parameterIds.size() && i < kMaxParameters; ++i) {
        if (parameterIds[i] == id) {
            config.parameters[i] = value;
            return true;
        }
    }
    return false;
}

bool parseLine(std::string_view line, std::span<const std::uint32_t> parameterIds, PluginConfig& config) {
    // Splits at the first equals sign. Spaces are not trimmed, so a space before the sign becomes
    // part of the name and the key is not found.
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    auto name = line.substr(0, equals);
    auto value = line.substr(equals + 1);
    if (name.starts_with(kParameterPrefix))
        return parseParameter(name.substr(kParameterPrefix.size()), value, parameterIds, config);
    for (const Key& key : kKeys) {
        if (name == key.name) return parseKey(key, value, config);
    }
    return false;
}

void appendLine(std::string& text, std::string_view name, std::string_view value) {
    text.append(name);
    text += '=';
    text.append(value);
    text += '\n';
}

}  // namespace

bool parseConfig(std::string_view text, std::span<const std::uint32_t> parameterIds, PluginConfig& config) {
    while (!text.empty()) {
        auto end = text.find('\n');
        // Without a further newline, end is npos and substr takes the whole rest. The break below
        // is then essential: end + 1 would wrap to 0, remove nothing and parse the same line
        // forever.
        auto line = text.substr(0, end);
        // Accepts CRLF line ends; a line left empty by this is skipped like any blank one.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && !parseLine(line, parameterIds, config)) return false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return true;
}

std::string formatConfig(const PluginConfig& config, const PluginConfig& defaults,
                         std::span<const std::uint32_t> parameterIds) {
    std::string text;
    for (const Key& key : kKeys) {
        std::uint32_t value = config.*key.field;
        if (value == defaults.*key.field) continue;
        // Indexing the words requires a value below their count, which holds for the values
        // parseKey stores.
        if (key.choices.size() == 0)
            appendLine(text, key.name, std::to_string(value));
        else
            appendLine(text, key.name, key.choices.begin()[value]);
    }
    for (std::size_t i = 0; i < parameterIds.size() && i < kMaxParameters; ++i) {
        if (config.parameters[i] == defaults.parameters[i]) continue;
        char number[32];
        // Without a precision, to_chars writes the shortest text that from_chars reads back as the
        // same double, so the round trip is exact. That text fits well within 32 characters.
        auto result = std::to_chars(number, number + sizeof number, config.parameters[i]);
        appendLine(text, std::string(kParameterPrefix) + std::to_string(parameterIds[i]),
                   std::string_view(number, static_cast<std::size_t>(result.ptr - number)));
    }
    return text;
}

}  // namespace vell::testplugins

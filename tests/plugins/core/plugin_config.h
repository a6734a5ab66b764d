// The configuration of a test plug-in: what its component state carries
// ("key=value" lines, documented in test_plugins.h). Processor and controller
// parse the same text, the processor from setState and the controller from
// setComponentState.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace vell::testplugins {

inline constexpr std::size_t kMaxParameters = 16;
inline constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

enum SampleSizes : std::uint32_t { kSampleSizes32, kSampleSizes64, kSampleSizesBoth, kSampleSizesNone };
enum SetProcessingAnswer : std::uint32_t { kAnswerOk, kAnswerNotImplemented, kAnswerFail };
enum EditorRequest : std::uint32_t { kRequestNone, kRequestOnAttach, kRequestOnTimer };
enum EditorZeroSize : std::uint32_t { kZeroNone, kZeroBefore, kZeroAfter, kZeroAlways };
enum EditorXEmbed : std::uint32_t { kXEmbedOff, kXEmbedWaits, kXEmbedSetsMapped };
enum HostileCall : std::uint32_t { kCallNone, kCallCreate, kCallSetState, kCallGetState, kCallActivate, kCallProcess };

// Every field is a 32-bit number so that one table describes all keys; the
// enumerations above name the values of the choice keys.
struct PluginConfig {
    std::uint32_t latency = 0;
    std::uint32_t tail = 0;
    std::uint32_t sampleSizes = kSampleSizesBoth;
    std::uint32_t setProcessing = kAnswerOk;
    std::uint32_t failSetupProcessing = 0;
    std::uint32_t failActivate = 0;
    std::uint32_t failProcessAfter = kNever;
    std::uint32_t refuseState = 0;
    std::uint32_t failGetState = 0;
    std::uint32_t inputChannels = 2;
    std::uint32_t sidechainChannels = 0;
    std::uint32_t outputChannels = 2;
    std::uint32_t silenceFlags = 0;
    std::uint32_t record = 0;
    std::uint32_t transportProbe = 0;
    std::uint32_t editorWidth = 320;
    std::uint32_t editorHeight = 200;
    std::uint32_t editorResizable = 1;
    std::uint32_t editorMaxWidth = 0;
    std::uint32_t editorMaxHeight = 0;
    std::uint32_t editorRequest = kRequestNone;
    std::uint32_t editorRequestWidth = 480;
    std::uint32_t editorRequestHeight = 360;
    std::uint32_t editorZeroSize = kZeroNone;
    std::uint32_t editorTimerMs = 16;
    std::uint32_t controllerTimerMs = 0;
    // The editor as an XEmbed client.
    std::uint32_t editorXEmbed = kXEmbedOff;
    // Hostile behaviours: only the classes of VellTestHostile act on them.
    std::uint32_t printCalls = 0;
    std::uint32_t throwIn = kCallNone;
    std::uint32_t hangIn = kCallNone;
    // Busy-waits spinUs microseconds of wall time in the call spinIn names.
    std::uint32_t spinIn = kCallNone;
    std::uint32_t spinUs = 0;
    // Releases every object process was lent once more than it retained.
    std::uint32_t overRelease = 0;
    // Normalized values, by the position of their id in the class's list.
    std::array<double, kMaxParameters> parameters{};
};

// Applies the lines of `text` to `config`. `parameterIds` are the ids the
// class knows, in the order of `PluginConfig::parameters`. On false (unknown
// key or bad value) `config` may be partly changed: callers parse into a copy.
bool parseConfig(std::string_view text, std::span<const std::uint32_t> parameterIds, PluginConfig& config);

// The lines for every key whose value differs from `defaults`, in a fixed
// order, so that parsing them onto `defaults` gives `config` back.
std::string formatConfig(const PluginConfig& config, const PluginConfig& defaults,
                         std::span<const std::uint32_t> parameterIds);

}  // namespace vell::testplugins

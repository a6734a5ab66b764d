#include "render/render_track.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "protocol/base64.h"
#include "protocol/json_fields.h"
#include "protocol/midi_bytes.h"

namespace vell {
namespace {

constexpr std::int64_t kNeverFrame = std::numeric_limits<std::int64_t>::max();

std::int64_t eventFrame(double seconds, double sampleRate) {
    const double frame = std::round(sampleRate * std::max(seconds, 0.0));
    // 2^63 is the first double past the range; a NaN fails the test too.
    if (!(frame < 9223372036854775808.0)) return kNeverFrame;
    return static_cast<std::int64_t>(frame);
}

struct TimedMessage {
    std::int64_t frame = 0;
    MidiMessage message;
};

}  // namespace

bool parseTrackEvents(const nlohmann::json& events, double sampleRate, RenderTrack& track,
                      std::string& error) {
    if (!events.is_array()) {
        error = "track.events must be an array";
        return false;
    }
    std::vector<TimedMessage> timed;
    timed.reserve(events.size());
    for (const nlohmann::json& event : events) {
        if (!event.is_object()) {
            error = "event must be an object";
            return false;
        }
        const nlohmann::json* seconds = findMember(event, "seconds");
        if (seconds == nullptr || !seconds->is_number()) {
            error = "event.seconds must be a number";
            return false;
        }
        TimedMessage entry;
        const nlohmann::json* bytes = findMember(event, "bytes");
        if (bytes == nullptr || !parseMidiBytes(*bytes, entry.message)) {
            error = "event.bytes is invalid";
            return false;
        }
        entry.frame = eventFrame(seconds->get<double>(), sampleRate);
        timed.push_back(entry);
    }
    // Stable: events at the same frame keep their array order.
    std::stable_sort(timed.begin(), timed.end(),
                     [](const TimedMessage& a, const TimedMessage& b) { return a.frame < b.frame; });
    track.messages.reserve(track.messages.size() + timed.size());
    track.eventFrames.reserve(track.eventFrames.size() + timed.size());
    for (const TimedMessage& entry : timed) {
        track.messages.push_back(entry.message);
        track.eventFrames.push_back(entry.frame);
    }
    return true;
}

bool loadRenderTrack(const nlohmann::json& trackJson, double sampleRate, int blockSize,
                     RenderTrack& track, RenderFailure& failure) {
    if (!stringMember(trackJson, "slot", "", track.slot)) {
        return invalidRequest(failure, "track.slot must be a string");
    }
    const nlohmann::json* plugin = findMember(trackJson, "plugin");
    PluginDescriptor descriptor;
    std::string error;
    if (!descriptorFromJson(plugin != nullptr ? *plugin : nlohmann::json(), descriptor, error)) {
        return invalidRequest(failure, error);
    }
    track.instance = createPluginInstance(descriptor, error);
    if (track.instance == nullptr) return loadFailed(failure, descriptor.name + ": " + error);

    const nlohmann::json* state = findMember(trackJson, "stateBase64");
    if (state != nullptr && state->is_string()) {
        std::vector<std::uint8_t> blob;
        if (!base64Decode(state->get_ref<const std::string&>(), blob)) {
            return invalidRequest(failure, "stateBase64 is not valid base64");
        }
        if (!track.instance->setState(blob, error)) {
            return loadFailed(failure, "setState failed for " + descriptor.name + ": " + error);
        }
    }
    track.instance->setOffline(true);
    if (!track.instance->activate(sampleRate, blockSize, error)) {
        return loadFailed(failure, descriptor.name + ": " + error);
    }

    const nlohmann::json* events = findMember(trackJson, "events");
    if (!parseTrackEvents(events != nullptr ? *events : nlohmann::json(), sampleRate, track, error)) {
        return invalidRequest(failure, error);
    }
    return true;
}

}  // namespace vell

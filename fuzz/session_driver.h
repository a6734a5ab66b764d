#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "captured_stdout.h"
#include "fuzz_support.h"
#include "protocol/json_fields.h"
#include "protocol/protocol_writer.h"
#include "protocol/request_reader.h"
#include "session/session.h"
#include "test_bundles.h"
#include "wav_clips.h"

namespace vell::fuzz {

// Requests that may go without an answer: the MIDI ones without an id.
inline bool fireAndForget(const nlohmann::json& request) {
    const nlohmann::json* op = findMember(request, "op");
    return op != nullptr && (*op == "midi" || *op == "midiNow" || *op == "cancel");
}

// The one request the harness keeps from the session: opening the audio
// device, which a fuzzing process must not reach.
inline bool startsAudio(const nlohmann::json& request) {
    const nlohmann::json* op = findMember(request, "op");
    const nlohmann::json* action = findMember(request, "action");
    const nlohmann::json* payload = findMember(request, "payload");
    const nlohmann::json* active = payload != nullptr ? findMember(*payload, "active") : nullptr;
    return op != nullptr && *op == "engine" && action != nullptr && *action == "setAudioActive" &&
           active != nullptr && *active == true;
}

// Every line a request produced is a JSON object; all but the events form
// exactly one answer carrying the request's id (at most one for the MIDI
// requests without an id), and a failure names its code and reason.
inline void checkAnswer(const nlohmann::json& request, const std::vector<std::string>& lines) {
    const std::int64_t id = requestId(request);
    std::size_t answers = 0;
    for (const std::string& line : lines) {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        check(parsed.is_object(), "every output line is a JSON object");
        if (findMember(parsed, "event") != nullptr) continue;
        ++answers;
        const nlohmann::json* answerId = findMember(parsed, "id");
        check(answerId != nullptr && answerId->is_number_integer() && requestId(parsed) == id,
              "an answer carries its request's id");
        const nlohmann::json* ok = findMember(parsed, "ok");
        check(ok != nullptr && ok->is_boolean(), "an answer says whether it succeeded");
        if (*ok == false) {
            const nlohmann::json* code = findMember(parsed, "code");
            const nlohmann::json* message = findMember(parsed, "message");
            check(code != nullptr && code->is_string() && message != nullptr && message->is_string(),
                  "a failure has a code and a message");
        } else {
            check(findMember(parsed, "result") != nullptr, "a success has a result");
        }
    }
    if (fireAndForget(request) && id < 0) {
        check(answers <= 1, "a request without an id has at most one answer");
    } else {
        check(answers == 1, "a request has exactly one answer");
    }
}

// Runs one input on a new session: the `prologue` requests, which must all
// succeed, then every line of the input as a request. After each request the
// device callback renders one buffer, its size taken in turn from a few
// lengths around the device period and the largest block, so the graph, the
// transport and the MIDI queues run between requests as they do live.
// `bundle` is where plug-in paths point (see redirectBundles); every
// "filePath" names a small clip.
inline void driveSession(const std::uint8_t* data, std::size_t size,
                         const std::vector<nlohmann::json>& prologue, const char* bundle) {
    static const Clips clips;
    if (*bundle != '\0') keepTestBundlesLoaded();
    static constexpr std::array<int, 5> kBufferFrames = {256, 1, 2048, 4099, 63};
    std::vector<float> buffer(2 * 4099);
    std::size_t rendered = 0;

    CapturedStdout output;
    ProtocolWriter writer;
    Session session(writer);
    const auto run = [&](nlohmann::json request) {
        redirectBundles(request, bundle);
        redirectFiles(request, clips);
        if (startsAudio(request)) return;
        session.handle(request);
        checkAnswer(request, output.takeLines());
        const int frames = kBufferFrames[rendered++ % kBufferFrames.size()];
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        session.render(buffer.data(), frames);
    };
    for (const nlohmann::json& request : prologue) {
        session.handle(request);
        const std::vector<std::string> lines = output.takeLines();
        check(lines.size() == 1 && nlohmann::json::parse(lines[0], nullptr, false).value("ok", false),
              "the prologue succeeds");
    }
    std::istringstream lines(asText(data, size));
    readRequests(lines, run, [](const std::string&) {});
    session.shutdownAll();
    check(output.takeLines().empty(), "shutting down writes nothing");
}

}  // namespace vell::fuzz

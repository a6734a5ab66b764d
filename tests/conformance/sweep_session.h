#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace vell::test {

using namespace std::chrono_literals;

// A headless session of the program, driven as the application drives it,
// that never fails a test by itself: a plug-in may crash or hang the
// session, and the sweep reports that as the plug-in's result.
class SweepSession {
public:
    // `jackServer`: the JACK server the session may play to; none keeps it
    // away from every server.
    explicit SweepSession(const std::optional<std::string>& jackServer);
    ~SweepSession();
    SweepSession(const SweepSession&) = delete;
    SweepSession& operator=(const SweepSession&) = delete;

    // Writes every request at once, each with an id of its own, then reads
    // their answers in order; nothing when the session stops answering. The
    // requests thus arrive back to back, as when a user saves right after
    // moving a knob.
    std::optional<std::vector<nlohmann::json>> batch(std::vector<nlohmann::json> requests,
                                                     std::chrono::milliseconds timeout = 20s);
    std::optional<nlohmann::json> call(nlohmann::json request, std::chrono::milliseconds timeout = 20s);
    // The "result" of a successful answer; nothing after a failure answer,
    // whose text `failure` then holds.
    std::optional<nlohmann::json> result(nlohmann::json request, std::string& failure);

    // Closes the session's input and waits for it to end (killing it after
    // a grace period); the destructor does the same when this was not called.
    void finish();

    // Whether the last request got an answer at all: a session that stops
    // answering has most likely lost its process to a plug-in.
    bool answered() const { return answered_; }

    // Waits for an event line of that name.
    bool waitEvent(const std::string& name, std::chrono::milliseconds timeout);
    // Why the session stopped answering: its exit and the end of what it
    // wrote to standard error.
    std::string endReason();

private:
    std::optional<nlohmann::json> nextLine(std::chrono::milliseconds timeout);

    ChildProcess child_;
    std::vector<nlohmann::json> events_;
    std::int64_t lastId_ = 0;
    bool answered_ = true;
};

// The text of a failure answer: "code: message".
std::string failureText(const nlohmann::json& answer);

}  // namespace vell::test

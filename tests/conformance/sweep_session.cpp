/*
 * Runs the host program as a child process and exchanges JSON lines with it over standard input
 * and output. Requests go through batch, which call and result narrow down to one answer and its
 * content. All reading passes through nextLine, and event lines met while waiting for answers are
 * kept in a list that waitEvent searches first. A timeout or a dead process comes back as an empty
 * value, after which endReason can explain it.
 */
#include "conformance/sweep_session.h"

#include <utility>

namespace vell::test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

ChildProcess::Options sessionOptions(const std::optional<std::string>& jackServer) {
    ChildProcess::Options options;
    options.argv = {hostExecutable(), "session", "--headless"};
    // Set in either case, because the JACK library falls back to its default server when the
    // variable is absent.
    options.env.push_back("JACK_DEFAULT_SERVER=" + jackServer.value_or("vell-no-server"));
    return options;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already passed gives a zero wait instead of a negative one.
    return left.count() > 0 ? left : 0ms;
}

}  // namespace

std::string failureText(const json& answer) {
    return answer.value("code", std::string("?")) + ": " + answer.value("message", std::string());
}

SweepSession::SweepSession(const std::optional<std::string>& jackServer) : child_(sessionOptions(jackServer)) {}

SweepSession::~SweepSession() { finish(); }

void SweepSession::finish() {
    // Makes a second call harmless, as when the destructor runs after an explicit finish.
    if (!child_.started() || child_.exited()) return;
    child_.closeStdin();
    if (child_.wait(5s) == -1 && !child_.exited()) child_.terminate(2s);
}

std::optional<json> SweepSession::nextLine(std::chrono::milliseconds timeout) {
    const std::optional<std::string> line = child_.readLine(timeout);
    if (!line) return std::nullopt;
    json parsed = json::parse(*line, nullptr, false);
    // A line that is not JSON on the protocol stream is the program's fault,
    // never a plug-in's: the caller sees an object that says so.
    if (parsed.is_discarded()) return json{{"notJson", *line}};
    return parsed;
}

std::optional<std::vector<json>> SweepSession::batch(std::vector<json> requests,
                                                     std::chrono::milliseconds timeout) {
    // Cleared first so that each early return leaves it false; only a full set of answers sets it
    // again.
    answered_ = false;
    if (!child_.started()) return std::nullopt;
    std::string text;
    for (json& request : requests) {
        // Replaces an id the caller may have set. Numbers run on across batches, but answers are
        // paired with requests by order alone.
        request["id"] = ++lastId_;
        text += request.dump() + "\n";
    }
    if (!child_.writeStdin(text)) return std::nullopt;
    // One deadline covers the whole batch, so events and early answers use up the time of later
    // ones.
    const auto deadline = Clock::now() + timeout;
    std::vector<json> answers;
    while (answers.size() < requests.size()) {
        std::optional<json> line = nextLine(remaining(deadline));
        if (!line) return std::nullopt;
        if (line->contains("event")) {
            events_.push_back(std::move(*line));
            continue;
        }
        answers.push_back(std::move(*line));
    }
    answered_ = true;
    return answers;
}

std::optional<json> SweepSession::call(json request, std::chrono::milliseconds timeout) {
    std::optional<std::vector<json>> answers = batch({std::move(request)}, timeout);
    if (!answers) return std::nullopt;
    return std::move(answers->front());
}

std::optional<json> SweepSession::result(json request, std::string& failure) {
    const std::optional<json> answer = call(std::move(request));
    if (!answer) {
        failure = endReason();
        return std::nullopt;
    }
    // An answer without "ok" counts as a failure, which includes the notJson object from nextLine.
    if (answer->value("ok", false) != true) {
        failure = failureText(*answer);
        return std::nullopt;
    }
    return answer->value("result", json::object());
}

bool SweepSession::waitEvent(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Events are not removed, so one that arrived during an earlier batch satisfies the wait
        // at once.
        for (const json& event : events_) {
            if (event.value("event", "") == name) return true;
        }
        std::optional<json> line = nextLine(remaining(deadline));
        if (!line) return false;
        events_.push_back(std::move(*line));
    }
}

std::string SweepSession::endReason() {
    // A process that has not exited yet gets a second to do so, since its output can end before
    // its status is available.
    const int status = child_.exited() ? child_.wait(0ms) : child_.wait(1s);
    std::string reason = status == -1 ? "the session stopped answering or was killed by a signal"
                                      : "the session ended with status " + std::to_string(status);
    const std::string& err = child_.errText();
    if (!err.empty()) {
        // Keeps the last 160 bytes, where the message nearest to the end stands.
        const std::size_t from = err.size() > 160 ? err.size() - 160 : 0;
        std::string tail = err.substr(from);
        while (!tail.empty() && tail.back() == '\n') tail.pop_back();
        reason += " (stderr: " + tail + ")";
    }
    return reason;
}

}  // namespace vell::test

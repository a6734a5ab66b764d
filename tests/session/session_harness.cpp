#include "session/session_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "protocol/base64.h"

namespace vell::test {

using Clock = std::chrono::steady_clock;

SessionProcess::SessionProcess(const Options& options) {
    ChildProcess::Options child;
    child.argv = {hostExecutable(), "session"};
    if (options.headless) child.argv.push_back("--headless");
    child.argv.insert(child.argv.end(), options.arguments.begin(), options.arguments.end());
    child.pipeFd3 = options.pipeFd3;
    child.fd3Closed = options.fd3Closed;
    // A session that is not meant to reach a JACK server must not find the
    // user's own either.
    child.env.push_back("JACK_DEFAULT_SERVER=" + options.jackServer.value_or("vell-no-server"));
    child.env.insert(child.env.end(), options.env.begin(), options.env.end());
    child_ = std::make_unique<ChildProcess>(child);
}

SessionProcess::~SessionProcess() {
    if (child_->started() && !child_->exited()) child_->terminate(2s);
}

bool SessionProcess::sendLine(const std::string& line) { return child_->writeStdin(line + "\n"); }

std::optional<json> SessionProcess::nextLine(std::chrono::milliseconds timeout) {
    const std::optional<std::string> line = child_->readLine(timeout);
    if (!line) return std::nullopt;
    json parsed = json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "standard output carried a line that is not JSON: " << *line;
        return std::nullopt;
    }
    return parsed;
}

json SessionProcess::call(const json& request, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!send(request)) {
        ADD_FAILURE() << "could not write " << request.dump();
        return nullptr;
    }
    const json id = request.value("id", json());
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<json> line = nextLine(left.count() > 0 ? left : 0ms);
        if (!line) {
            ADD_FAILURE() << "no answer to " << request.dump() << "\nstderr: " << child_->errText();
            return nullptr;
        }
        if (line->contains("event")) {
            events_.push_back(std::move(*line));
            continue;
        }
        if (line->value("id", json()) == id) return *line;
        ADD_FAILURE() << "unexpected line " << line->dump() << " while waiting for " << request.dump();
    }
}

json SessionProcess::result(const json& request, std::chrono::milliseconds timeout) {
    const json answer = call(request, timeout);
    if (!answer.is_object() || answer.value("ok", false) != true || !answer.contains("result")) {
        ADD_FAILURE() << "request " << request.dump() << " failed: " << answer.dump();
        return nullptr;
    }
    return answer["result"];
}

std::optional<json> SessionProcess::waitEvent(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if ((*it)["event"] == name) {
                json event = std::move(*it);
                events_.erase(it);
                return event;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<json> line = nextLine(left);
        if (!line) return std::nullopt;
        if (!line->contains("event")) {
            ADD_FAILURE() << "unexpected line " << line->dump() << " while waiting for event " << name;
            continue;
        }
        events_.push_back(std::move(*line));
    }
}

std::vector<json> SessionProcess::takeEvents() { return std::exchange(events_, {}); }

bool SessionProcess::writePcmPacket(const std::vector<float>& interleaved, double pageMs) {
    const auto frames = static_cast<std::uint32_t>(interleaved.size() / 2);
    std::vector<unsigned char> packet(12 + interleaved.size() * sizeof(float));
    std::memcpy(packet.data(), &frames, 4);
    std::memcpy(packet.data() + 4, &pageMs, 8);
    if (!interleaved.empty()) {
        std::memcpy(packet.data() + 12, interleaved.data(), interleaved.size() * sizeof(float));
    }
    return writePcm(packet.data(), packet.size());
}

int SessionProcess::finish(std::chrono::milliseconds timeout) {
    child_->closeStdin();
    child_->closeFd3();
    return child_->wait(timeout);
}

double steadyMs() {
    const auto now = Clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e6;
}

json testPlugin(const testplugins::ClassInfo& info) {
    return {{"format", "vst3"},
            {"path", testplugins::bundlePath(info.bundle)},
            {"uid", info.uid()},
            {"name", info.name}};
}

json zamPlugin(const std::string& bundleName) {
    const ProcessResult scan =
        runProcess({hostExecutable(), "scan", "--format", "vst3", "--path", "/usr/lib/vst3/" + bundleName + ".vst3"});
    const json answer = json::parse(scan.out, nullptr, false);
    if (scan.exitStatus != 0 || !answer.is_object() || !answer.contains("plugins") ||
        answer["plugins"].empty()) {
        ADD_FAILURE() << "scan of " << bundleName << " failed: " << scan.out << scan.err;
        return nullptr;
    }
    return answer["plugins"][0];
}

std::string configState(const testplugins::Config& config) {
    return base64Encode(testplugins::configBlob(config));
}

json loadRequest(std::int64_t id, const std::string& slot, const json& plugin,
                 const std::optional<std::string>& stateBase64) {
    json request = {{"id", id}, {"op", "load"}, {"slot", slot}, {"plugin", plugin}};
    if (stateBase64) request["stateBase64"] = *stateBase64;
    return request;
}

namespace {

// The slot's state blob; empty, with a failure, when getState fails.
std::vector<std::uint8_t> slotState(SessionProcess& session, const std::string& slot) {
    const json state = session.result({{"id", session.nextId()}, {"op", "getState"}, {"slot", slot}});
    std::vector<std::uint8_t> blob;
    if (!state.is_object() || !base64Decode(state.value("stateBase64", ""), blob)) {
        ADD_FAILURE() << "getState of " << slot << " gave " << state.dump();
        blob.clear();
    }
    return blob;
}

}  // namespace

testplugins::Recording recording(SessionProcess& session, const std::string& slot) {
    testplugins::Recording result;
    const std::vector<std::uint8_t> blob = slotState(session, slot);
    if (blob.empty()) return result;
    std::string error;
    if (!testplugins::parseRecording(blob, result, error)) ADD_FAILURE() << slot << ": " << error;
    return result;
}

std::map<std::string, std::string> controllerReport(SessionProcess& session, const std::string& slot) {
    testplugins::BlobParts parts;
    if (!testplugins::splitBlob(slotState(session, slot), parts)) {
        ADD_FAILURE() << "state of " << slot << " is malformed";
        return {};
    }
    return testplugins::parseReport(parts.controller);
}

}  // namespace vell::test

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/test_plugins.h"
#include "support/child_process.h"

// Drives a real `vell-plugin-host session` through its standard streams and
// its PCM pipe, the way the application does.
namespace vell::test {

using nlohmann::json;
using namespace std::chrono_literals;

class SessionProcess {
public:
    struct Options {
        bool headless = true;
        bool pipeFd3 = false;                 // a pipe on descriptor 3 the test can write PCM into
        bool fd3Closed = false;               // descriptor 3 not open at all (otherwise /dev/null)
        std::optional<std::string> jackServer;  // JACK_DEFAULT_SERVER of the child
        std::vector<std::string> arguments{};  // after "session" and any "--headless"
        std::vector<std::string> env{};        // extra NAME=value entries of the child
    };

    explicit SessionProcess(const Options& options);
    SessionProcess() : SessionProcess(Options{}) {}
    ~SessionProcess();
    SessionProcess(const SessionProcess&) = delete;
    SessionProcess& operator=(const SessionProcess&) = delete;

    bool started() const { return child_->started(); }

    // Writes one line (a newline is added).
    bool sendLine(const std::string& line);
    bool send(const json& request) { return sendLine(request.dump()); }

    // The next standard-output line, parsed; nothing on timeout or a line
    // that is not JSON (the failure then says which).
    std::optional<json> nextLine(std::chrono::milliseconds timeout = 5s);
    // Sends `request` (its "id" must be a non-negative integer) and returns
    // the response line carrying that id. Event lines on the way are kept
    // for takeEvents; any other line fails the test.
    json call(const json& request, std::chrono::milliseconds timeout = 10s);
    // The "result" of a successful call; fails the test on a failure line.
    json result(const json& request, std::chrono::milliseconds timeout = 10s);
    // The first event of that name, waiting for it when none was kept yet.
    std::optional<json> waitEvent(const std::string& name, std::chrono::milliseconds timeout = 5s);
    // Events received so far (and removes them).
    std::vector<json> takeEvents();

    bool writePcm(const void* data, std::size_t size) { return child_->writeFd3(data, size); }
    // One PCM packet: frames of (left, right), the first frame at pageMs.
    bool writePcmPacket(const std::vector<float>& interleaved, double pageMs);

    // Everything standard error carried so far.
    const std::string& errText() { return child_->errText(); }
    // Whatever standard output carried that was not read yet.
    std::string pendingOut() { return child_->pendingOut(); }
    // Closes standard input and waits for the exit status; -1 on timeout.
    int finish(std::chrono::milliseconds timeout = 10s);
    ChildProcess& child() { return *child_; }

    // A fresh request id.
    std::int64_t nextId() { return ++lastId_; }

private:
    std::unique_ptr<ChildProcess> child_;
    std::vector<json> events_;
    std::int64_t lastId_ = 1000;
};

// The host clock the session keeps (the monotonic clock both processes share).
double steadyMs();

// The descriptor JSON of one of the project's test classes.
json testPlugin(const testplugins::ClassInfo& info);
// The descriptor JSON of a zam-plugins effect, as "scan" reports it.
json zamPlugin(const std::string& bundleName);
// Base64 of a test-plug-in state with the given configuration.
std::string configState(const testplugins::Config& config);
// A "load" request for slot `name`.
json loadRequest(std::int64_t id, const std::string& slot, const json& plugin,
                 const std::optional<std::string>& stateBase64 = std::nullopt);
// The recording a test recorder returns through getState.
testplugins::Recording recording(SessionProcess& session, const std::string& slot);
// The report a test controller writes into its part of the slot's state.
std::map<std::string, std::string> controllerReport(SessionProcess& session, const std::string& slot);

}  // namespace vell::test

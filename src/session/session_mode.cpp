#include <fcntl.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/run_modes.h"
#include "platform/main_loop.h"
#include "protocol/log_line.h"
#include "protocol/request_reader.h"
#include "session/session.h"

namespace vell {

namespace {

// The inherited pipe that carries the application's PCM stream.
constexpr int kPcmDescriptor = 3;

}  // namespace

Session::Session(ProtocolWriter& protocolWriter) : writer(&protocolWriter) {}

// Should shutdownAll not have run, no callback may reach the members that go
// before the device.
Session::~Session() { output.stop(); }

void Session::startPcm(int fd) {
    // Without an inherited descriptor there is no stream, and a reader that
    // polled the number could end up reading whatever the process opens
    // next under it (the main loop's wake-up descriptor, a socket).
    if (::fcntl(fd, F_GETFD) < 0) {
        logLine("PCM input unavailable: descriptor " + std::to_string(fd) + " is not open");
        return;
    }
    try {
        pcm.start(fd);
    } catch (const std::system_error& e) {
        logLine(std::string("PCM input unavailable: ") + e.what());
    }
}

void Session::shutdownAll() {
    output.stop();
    pcm.stop();
    std::lock_guard lock(mutex);
    for (auto& [name, slot] : slots) {
        if (slot.editor) slot.editor->close();
        if (slot.instance) slot.instance->deactivate();
    }
    slots.clear();
    graph.reset();
}

int runSessionMode(const std::vector<std::string>& args) {
    ProtocolWriter writer;
    Session session(writer);
    session.startPcm(kPcmDescriptor);
    const bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();

    if (headless) {
        // Nothing runs a main queue here: requests are answered on this thread
        // as they are read, and audio starts only when a request asks for it.
        readRequestsFromStdin([&](const nlohmann::json& request) { session.handle(request); },
                              [](const std::string& line) { logLine("invalid request: " + line); });
        session.shutdownAll();
        return 0;
    }

    std::thread requestThread;
    runSessionMainLoop([&] {
        session.startAudio(nullptr);
        requestThread = std::thread([&session] {
            readRequestsFromStdin(
                [&session](const nlohmann::json& request) {
                    dispatchToMain([&session, request] { session.handle(request); });
                },
                [](const std::string& line) { logLine("ignoring invalid request line: " + line); });
            dispatchToMain(&stopSessionMainLoop);
        });
    });
    session.shutdownAll();
    // It may still be blocked reading standard input; whatever it posts from
    // now on is dropped by the stopped loop.
    if (requestThread.joinable()) requestThread.detach();
    return 0;
}

}  // namespace vell

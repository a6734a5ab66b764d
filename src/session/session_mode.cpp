#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Puts /dev/null on `fd` when the parent left it closed, and says whether it
// did. Otherwise the next descriptor the process opens (the X connection, a
// plug-in's file) would get the number, and the PCM reader would consume its bytes.
bool reserveIfClosed(int fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return false;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
    return true;
}

}  // namespace

Session::Session(ProtocolWriter& protocolWriter) : writer(&protocolWriter) {}

// Should shutdownAll not have run, no callback may reach the members that go
// before the device.
Session::~Session() { output.stop(); }

void Session::startPcm(int fd) {
    // The reader then sees an ended stream at once. Most sessions never use
    // the pipe: the notice waits for a graph that reads it, except at debug level.
    if (reserveIfClosed(fd)) {
        pcmClosedNotice = "PCM input unavailable: descriptor " + std::to_string(fd) + " is not open";
        if (logEnabled(LogLevel::debug)) notePcmUnavailable();
    }
    try {
        pcm.start(fd);
    } catch (const std::system_error& e) {
        logLine(LogLevel::warn, std::string("PCM input unavailable: ") + e.what());
    }
}

void Session::notePcmUnavailable() {
    if (pcmClosedNotice.empty()) return;
    logLine(LogLevel::warn, pcmClosedNotice);
    pcmClosedNotice.clear();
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
                              [](const std::string& line) { logLine(LogLevel::warn, "invalid request: " + line); });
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
                [](const std::string& line) { logLine(LogLevel::warn, "ignoring invalid request line: " + line); });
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

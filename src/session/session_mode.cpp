#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <semaphore>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "session/session_mode.h"
#include "platform/main_loop.h"
#include "core/log_line.h"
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

Session::Session(ProtocolWriter& protocolWriter)
    : writer(&protocolWriter), transportNow(std::make_unique<LiveTransport>()) {
    liveTransport.store(transportNow.get(), std::memory_order_seq_cst);
}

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
    // A callback stuck in a plug-in would hold the device's stop for good:
    // the process then ends without stopping it.
    if (waitForAudioToLeave()) output.stop();
    pcm.stop();
    for (auto& [name, slot] : slots) {
        if (slot.editor) slot.editor->close();
        if (!slot.instance) continue;
        if (audioHung) {
            // Not deactivated beside a callback that may still run: kept, like a hung plug-in.
            [[maybe_unused]] PluginInstance* kept = slot.instance.release();
            [[maybe_unused]] LiveSlot* keptLive = slot.live.release();
            continue;
        }
        const PluginCallGuard::Result result = calls.run([plugin = slot.instance.get()](std::string&) {
            plugin->deactivate();
            return true;
        });
        if (result.outcome == PluginCallGuard::Outcome::hung) {
            reportHung(name, "deactivate");
            // Never deleted: the running call still touches it.
            [[maybe_unused]] PluginInstance* leaked = slot.instance.release();
            [[maybe_unused]] LiveSlot* leakedLive = slot.live.release();
        } else if (result.outcome == PluginCallGuard::Outcome::threw) {
            logLine(name + ": deactivate: " + result.error);
        }
    }
    if (audioHung) {
        [[maybe_unused]] LiveRig* kept = rig.release();
    }
    liveRig.store(nullptr, std::memory_order_seq_cst);
    rig.reset();
    slots.clear();
}

namespace {

// The most requests that wait for the main thread at once, each at most
// kMaxRequestLineBytes long.
constexpr std::ptrdiff_t kMaxQueuedRequests = 64;

// One queued request's place, given back when its work is done or dropped.
class QueueSeat {
public:
    explicit QueueSeat(std::shared_ptr<std::counting_semaphore<kMaxQueuedRequests>> queueRoom)
        : room(std::move(queueRoom)) {}
    ~QueueSeat() { room->release(); }
    QueueSeat(const QueueSeat&) = delete;
    QueueSeat& operator=(const QueueSeat&) = delete;

private:
    std::shared_ptr<std::counting_semaphore<kMaxQueuedRequests>> room;
};

// After a plug-in call was given up on, its thread may still run the
// module's code: the process ends here, without the exit handlers and static
// destructors that would unload or tear down what it uses.
[[noreturn]] void exitBesideAHungPlugin() {
    logLine("a plug-in call never returned; exiting without unloading it");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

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
        if (session.pluginHung()) exitBesideAHungPlugin();
        return 0;
    }

    // Shared with the request thread, which may outlive this frame.
    auto room = std::make_shared<std::counting_semaphore<kMaxQueuedRequests>>(kMaxQueuedRequests);
    std::thread requestThread;
    runSessionMainLoop([&] {
        session.startAudio(nullptr);
        requestThread = std::thread([&session, room] {
            readRequestsFromStdin(
                [&session, &room](const nlohmann::json& request) {
                    // Back-pressure: with the main thread held up, reading
                    // stops here and the application's writes block.
                    room->acquire();
                    const auto seat = std::make_shared<QueueSeat>(room);
                    dispatchToMain([&session, request, seat] { session.handle(request); });
                },
                [](const std::string& line) { logLine(LogLevel::warn, "ignoring invalid request line: " + line); });
            dispatchToMain(&stopSessionMainLoop);
        });
    });
    session.shutdownAll();
    if (session.pluginHung()) exitBesideAHungPlugin();
    // It may still be blocked reading standard input; whatever it posts from
    // now on is dropped by the stopped loop.
    if (requestThread.joinable()) requestThread.detach();
    return 0;
}

}  // namespace vell

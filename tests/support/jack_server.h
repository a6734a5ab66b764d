#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vell::test {

using namespace std::chrono_literals;

// Serialises JACK use among all of this user's test processes. libjack names
// every client's socket after the client alone, in one directory per user, so
// clients of the same name on different servers (RtAudio's probing clients,
// the program's own) break each other. Blocks until no other process holds
// it; within one process it nests. Tests that open JACK clients without a
// JackServer (a server that is absent on purpose) hold one themselves.
class JackTestLock {
public:
    JackTestLock();
    ~JackTestLock();
    JackTestLock(const JackTestLock&) = delete;
    JackTestLock& operator=(const JackTestLock&) = delete;
};

// A private JACK server on the dummy driver, named uniquely for this process
// so that tests running in parallel never share one. The destructor ends it
// however the test ended, and the server also ends when the thread that
// started it dies; it is always signalled by its process id.
class JackServer {
public:
    struct Options {
        int sampleRate = 48000;
        int periodFrames = 256;
    };

    JackServer();
    explicit JackServer(Options options);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Launches jackd and waits until it answers clients; false when it exits
    // or stays silent past the timeout (it is then killed). While the user's
    // limit of eight servers is reached it waits for a turn, up to a minute.
    // What jackd printed is kept for failure messages.
    bool start(std::chrono::milliseconds timeout = 5s);
    // SIGTERM: the server tells its clients and cleans up after itself.
    void stop();
    // SIGKILL: the server vanishes without a word, as when it crashes.
    void kill();
    bool restart() {
        stop();
        return start();
    }

    // Points this process's JACK clients at the server (JACK_DEFAULT_SERVER).
    void makeDefault() const;

    const std::string& name() const { return name_; }
    // Everything the last jackd printed so far.
    std::string output() const;
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    enum class Launch { ready, failed, full };
    Launch launch(std::chrono::milliseconds timeout);
    // Sends `signal`, waits for the exit (SIGKILL after `grace`) and removes
    // what a killed server leaves in /dev/shm.
    void end(int signal, std::chrono::milliseconds grace);

    JackTestLock lock_;
    Options options_;
    std::string name_;
    std::string logPath_;  // jackd's standard output and error
    pid_t pid_ = -1;
};

}  // namespace vell::test

#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vell::test {

using namespace std::chrono_literals;

// A private JACK server on the dummy driver, named uniquely for this process
// so that tests running in parallel never share one. The destructor ends it,
// however the test ended; it is always stopped by its process id.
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
    // or stays silent past the timeout (it is then killed).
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
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    // Sends `signal`, waits for the exit (SIGKILL after `grace`) and removes
    // what a killed server leaves in /dev/shm.
    void end(int signal, std::chrono::milliseconds grace);

    Options options_;
    std::string name_;
    pid_t pid_ = -1;
};

}  // namespace vell::test

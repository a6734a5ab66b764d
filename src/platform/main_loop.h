#pragma once

#include <functional>

namespace vell {

// The main-thread event loop of the windowed session. Editor windows, their
// events and the plug-ins' own user-interface callbacks all run on the thread
// that runs this loop; everything else reaches that thread through
// dispatchToMain.

// Runs the loop on the calling thread (the process's main thread) until
// stopSessionMainLoop is called. `startup` runs once on this thread after the
// window system is prepared and before any posted function. The loop runs at
// most once per process: a stop is never undone, so a later call returns right
// after its startup function.
void runSessionMainLoop(const std::function<void()>& startup);

// Queues `work` to run once on the loop thread after everything queued before
// it. Any thread; never blocks and never runs `work` inline, even when called
// on the loop thread. Work posted before the loop starts waits for it; work
// still queued when the loop stops is dropped unrun, and so is work posted
// after it stopped.
void dispatchToMain(std::function<void()> work);

// Ends the loop: it returns within 50 ms, or right after the posted function,
// event or callback under way when it is called. Any thread.
void stopSessionMainLoop();

}  // namespace vell

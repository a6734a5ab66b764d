#pragma once

namespace vell::x11 {

// True on the thread that runs (or ran) the session's main loop. Any thread.
bool onLoopThread();

}  // namespace vell::x11

// Stop signals of the daemons (agent, storage service, simulator): SIGINT and
// SIGTERM are taken by one waiting thread, never delivered to the others, and
// SIGPIPE is ignored so that a peer closing its socket never kills the
// process.
//
//   corvanta::block_stop_signals();           // first thing in main, before any thread
//   ... start the service ...
//   int sig = corvanta::wait_stop_signal();    // or stop_on_signal(...)
#pragma once

#include <functional>
#include <thread>

namespace corvanta {

// Blocks SIGINT and SIGTERM in the calling thread (threads started later
// inherit the mask) and ignores SIGPIPE.
void block_stop_signals();

// Waits for SIGINT or SIGTERM (blocked by block_stop_signals) and returns its
// number.
int wait_stop_signal();

// A thread that waits for a stop signal and then calls stop(signal number).
// wake_stop_waiter() ends the wait from the process itself (for example when
// the service stopped on its own), so the thread can be joined.
std::thread stop_on_signal(std::function<void(int)> stop);
void wake_stop_waiter(std::thread& waiter);

}  // namespace corvanta

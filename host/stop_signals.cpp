/*
 * Routes SIGINT and SIGTERM to a single thread through sigwait. block_stop_signals masks them
 * before other threads start, so they inherit the mask. wait_stop_signal, or the thread from
 * stop_on_signal, then collects the signals synchronously.
 */
#include "host/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace corvanta {

namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int wait_stop_signal() {
  sigset_t set = stop_set();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::thread stop_on_signal(std::function<void(int)> stop) {
  return std::thread([stop = std::move(stop)] { stop(wait_stop_signal()); });
}

void wake_stop_waiter(std::thread& waiter) {
  // SIGTERM is sent to the waiter thread itself, which is blocked in sigwait. sigwait returns, and
  // stop is called with SIGTERM.
  if (waiter.joinable()) pthread_kill(waiter.native_handle(), SIGTERM);
}

}  // namespace corvanta

// Mount_Helper: runs an action (attaching or detaching a volume on the agent
// machine) under a host-wide named process lock, so that one attach or
// detach runs at a time across every process of the host.
//
// The lock is an exclusive flock on the file of that name in the agent's
// state directory (Path_Conf, so CORVANTA_ROOT applies), created with mode
// 0640. Each attempt opens the file anew, so threads of one process exclude
// each other too, and the lock ends with its holder, also a killed one.
// Busy: every retry_interval seconds the stop predicate is asked and the
// time-out checked (retry_timeout seconds, 0: never); in between the lock is
// tried every 50 ms. act() may be called
// from several threads at once; the setters are not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cnware {

class Mount_Helper {
 public:
  using Action = std::function<bool()>;
  using Stop_Predicator = std::function<bool()>;

  Mount_Helper(const std::string& name, uint64_t retry_interval, uint64_t retry_timeout)
      : lock_(name), retry_interval_(retry_interval), retry_timeout_(retry_timeout) {}

  void retry_interval(uint64_t seconds) { retry_interval_ = seconds; }
  void retry_timeout(uint64_t seconds) { retry_timeout_ = seconds; }
  uint64_t retry_interval() const { return retry_interval_; }
  uint64_t retry_timeout() const { return retry_timeout_; }
  // The lock file.
  std::string lock_path() const;

  // Runs action with the lock held and returns its result; false (logged)
  // when the lock could not be taken.
  bool act(const Action& action, const Stop_Predicator& stop = Stop_Predicator());

 private:
  std::string lock_;  // name of the lock
  uint64_t retry_interval_;
  uint64_t retry_timeout_;
};

}  // namespace cnware

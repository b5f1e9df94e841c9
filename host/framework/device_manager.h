// Device_Manager: the block devices attached to this machine.
//
// A device counts when /sys/block/<name> has a "device" entry, that is when
// it is backed by a (virtual) disk controller: vd*, sd*, nvme*, sr*; loop,
// ram, zram, dm and md devices have none and take no disk slot. /sys is read
// under CORVANTA_ROOT when set, so tests lay out fake devices. Thread-safe.
#pragma once

#include <ace/Time_Value.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace corvanta {

class Device_Manager {
 public:
  enum State { STATE_INIT = 1, STATE_PROBING = 2, STATE_PROBED = 3 };

  static Device_Manager* instance();

  State state() const;
  // Waits until the state is reached; timeout null waits without limit.
  // 0 when reached, -1 with errno ETIME on time-out.
  int wait_state(State state, const ACE_Time_Value* timeout);
  // Lists the devices again. wait false probes on a thread of its own and
  // returns at once. 0 on success, -1 when /sys/block cannot be read.
  int probe(bool wait);
  // Names of the devices found by the last probe, sorted.
  std::vector<std::string> devices() const;

 private:
  Device_Manager() = default;
  int probe_i();
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  State state_ = STATE_INIT;
  std::vector<std::string> devices_;
};

}  // namespace corvanta

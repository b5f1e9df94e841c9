/*
 * Keeps the block device list and a probe state under one mutex. probe() marks the state as
 * probing; probe_i() then rereads the directory, swaps in the sorted list, marks it probed and
 * wakes every wait_state() caller. A probe that cannot read the directory still ends probed, with
 * an empty list, so waiters are not left blocked.
 */
#include "host/framework/device_manager.h"

#include "host/framework/path_conf.h"
#include "host/log.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace corvanta {

Device_Manager* Device_Manager::instance() {
  static Device_Manager* manager = new Device_Manager;
  return manager;
}

Device_Manager::State Device_Manager::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

int Device_Manager::wait_state(State state, const ACE_Time_Value* timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto reached = [&] { return state_ == state; };
  if (!timeout) {
    cond_.wait(lock, reached);
    return 0;
  }
  auto limit = std::chrono::milliseconds(timeout->msec());
  if (cond_.wait_for(lock, limit, reached)) return 0;
  // The predicate form of wait_for keeps a spurious wakeup from ending the wait early; only a real
  // time-out reaches ETIME.
  errno = ETIME;
  return -1;
}

std::vector<std::string> Device_Manager::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

int Device_Manager::probe(bool wait) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = STATE_PROBING;
  }
  if (wait) return probe_i();
  // The detached thread's return code is dropped; the caller learns that the probe finished only
  // through wait_state.
  std::thread([this] { probe_i(); }).detach();
  return 0;
}

int Device_Manager::probe_i() {
  std::string dir = Path_Conf::rooted("/sys/block");
  std::vector<std::string> found;
  int rc = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (stat((dir + "/" + name + "/device").c_str(), &st) == 0) found.push_back(name);
    }
    closedir(d);
  } else if (errno == ENOENT) {
    // A private root without a /sys: no devices.
    VLOG_WARNING("No block device directory '%s'; counting no devices\n", dir.c_str());
  } else {
    VLOG_ERROR("Failed to list block devices in '%s', errno=%d, %m\n", dir.c_str(), errno);
    rc = -1;
  }
  // Sorting removes readdir's order, so vda, nvme0n1, sdb become nvme0n1, sdb, vda.
  std::sort(found.begin(), found.end());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.swap(found);
    state_ = STATE_PROBED;
  }
  cond_.notify_all();
  return rc;
}

}  // namespace corvanta

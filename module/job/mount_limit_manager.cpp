#include "module/job/mount_limit_manager.h"

#include "host/framework/device_manager.h"

#include <climits>

namespace cnware {

std::mutex Mount_Limit_Manager::mutex_;
Mount_Limit_Manager* Mount_Limit_Manager::instance_ = nullptr;

Mount_Limit_Manager* Mount_Limit_Manager::instance() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!instance_) instance_ = new (std::nothrow) Mount_Limit_Manager;
  return instance_;
}

void Mount_Limit_Manager::close_instance() {
  std::lock_guard<std::mutex> lock(mutex_);
  delete instance_;
  instance_ = nullptr;
}

bool Mount_Limit_Manager::open() {
  corvanta::Device_Manager* devices = corvanta::Device_Manager::instance();
  if (devices->state() == corvanta::Device_Manager::STATE_PROBING)
    devices->wait_state(corvanta::Device_Manager::STATE_PROBED, nullptr);
  else
    devices->probe(true);
  init_mounted_ = devices->devices().size();
  // The record holds a signed 32-bit integer; a larger configuration is capped.
  uint64_t limit = limit_max();
  return create_weight_limit(
      LIMIT_NAME, limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit), limit_handle_);
}

}  // namespace cnware

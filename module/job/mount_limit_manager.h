// Mount_Limit_Manager: how many device slots of this (agent) machine the
// module may use at once, published in the weight-limit record
// "cnware_limit_weight.lock" for the servant task scheduler. One per process:
// instance() creates it under a mutex, close_instance() destroys it. open()
// and max_slots(n) are called by the inventory handler's init only; readers
// may call the getters from any thread.
#pragma once

#include "module/models/task/details/weight_limit_queue_strategy.h"

#include <cstdint>
#include <mutex>

namespace cnware {

class Mount_Limit_Manager {
 public:
  static constexpr const char* LIMIT_NAME = "cnware_limit_weight.lock";
  static constexpr uint64_t DEFAULT_SLOTS = 20;

  static Mount_Limit_Manager* instance();
  static void close_instance();

  void max_slots(uint64_t n) { max_slots_ = n; }
  uint64_t max_slots() const { return max_slots_; }
  uint64_t init_mounted_slots() const { return init_mounted_; }
  // Slots left for the module: max_slots_ - init_mounted_, 0 when negative.
  uint64_t limit_max() const { return init_mounted_ > max_slots_ ? 0 : max_slots_ - init_mounted_; }

  // Counts the devices attached now and writes limit_max() into the record.
  bool open();
  bool enabled() const { return static_cast<bool>(limit_handle_); }
  Weight_Limit_Handle& weight_handle() { return limit_handle_; }

 private:
  Mount_Limit_Manager() = default;
  static std::mutex mutex_;
  static Mount_Limit_Manager* instance_;

  uint64_t init_mounted_ = 0;
  uint64_t max_slots_ = DEFAULT_SLOTS;
  Weight_Limit_Handle limit_handle_;
};

// The inventory handler's service initialisation: reads the option
// "--slots N" (or "--slots=N"; leading decimal digits, else 0) from every
// argument (no program name is skipped), logs other options as unknown,
// then opens the manager (a failure is logged; the service still starts).
void configure_mount_limit(int argc, char* argv[]);

// The leading decimal digits of text as a number (0 when there are none).
uint64_t leading_number(const char* text);

}  // namespace cnware

/*
 * Keeps the process-wide mount limit manager and sets it up from the service options.
 * configure_mount_limit first applies each --slots value to the manager and then calls open().
 * open() counts the devices attached now and publishes the slots left as a weight-limit record.
 * The limit written therefore uses the last --slots value given.
 */
#include "module/job/mount_limit_manager.h"

#include "host/framework/device_manager.h"
#include "host/log.h"

#include <ace/Get_Opt.h>
#include <ace/OS_NS_string.h>

#include <climits>

namespace cnware {

std::mutex Mount_Limit_Manager::mutex_;
Mount_Limit_Manager* Mount_Limit_Manager::instance_ = nullptr;

Mount_Limit_Manager* Mount_Limit_Manager::instance() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The allocation does not throw, so instance() can return null; configure_mount_limit checks for
  // it.
  if (!instance_) instance_ = new (std::nothrow) Mount_Limit_Manager;
  return instance_;
}

// After this call, the next instance() builds a fresh manager with the default slots.
void Mount_Limit_Manager::close_instance() {
  std::lock_guard<std::mutex> lock(mutex_);
  delete instance_;
  instance_ = nullptr;
}

bool Mount_Limit_Manager::open() {
  corvanta::Device_Manager* devices = corvanta::Device_Manager::instance();
  // A probe already running is waited for rather than started again, so the count below sees a
  // finished probe.
  if (devices->state() == corvanta::Device_Manager::STATE_PROBING)
    devices->wait_state(corvanta::Device_Manager::STATE_PROBED, nullptr);
  else
    devices->probe(true);
  // Example: with 20 max slots and 3 attached devices, limit_max() gives 17 for the record.
  init_mounted_ = devices->devices().size();
  // The record holds a signed 32-bit integer; a larger configuration is capped.
  uint64_t limit = limit_max();
  return create_weight_limit(
      LIMIT_NAME, limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit), limit_handle_);
}

}  // namespace cnware

namespace cnware {

uint64_t leading_number(const char* text) {
  uint64_t n = 0;
  // Stops at the first non-digit or at a null pointer. Example: "12ab" gives 12, and "" or "x"
  // give 0.
  for (const char* p = text; p && *p >= '0' && *p <= '9'; ++p) {
    uint64_t next = n * 10 + static_cast<uint64_t>(*p - '0');
    // When multiplying by 10 wraps, dividing back no longer gives n, so the result sticks at
    // UINT64_MAX.
    if (next / 10 != n) return UINT64_MAX;  // saturate instead of wrapping
    n = next;
  }
  return n;
}

void configure_mount_limit(int argc, char* argv[]) {
  Mount_Limit_Manager* manager = Mount_Limit_Manager::instance();
  if (!manager) return;
  ACE_Get_Opt get_opt(argc, argv, ACE_TEXT(":"), 0, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  get_opt.long_option(ACE_TEXT("slots"), 's', ACE_Get_Opt::ARG_REQUIRED);
  for (int c; (c = get_opt()) != -1;) {
    if (c == 's') {
      // Each --slots call overwrites the last, so the last one given wins.
      manager->max_slots(leading_number(get_opt.opt_arg()));
    } else {
      // An unknown option comes back as '?', a missing value as ':'.
      const ACE_TCHAR* name = get_opt.last_option();
      if (c != '?' && c != ':')
        VLOG_ERROR("Unkown CNware config param -%c.\n", c);
      else if (name && ACE_OS::strlen(name) > 1)
        VLOG_ERROR("Unkown CNware config param --%s.\n", name);
      else
        VLOG_ERROR("Unkown CNware config param -%c.\n", name && *name ? *name : c);
    }
  }
  // Runs only after every option is read, so the record holds the final slot count.
  if (!manager->open()) VLOG_ERROR("Failed to open mount limit manager.\n");
  VLOG_DEBUG("VM Agent max slots: %Q, used slots: %Q\n",
             static_cast<uint64_t>(manager->max_slots()),
             static_cast<uint64_t>(manager->init_mounted_slots()));
}

}  // namespace cnware

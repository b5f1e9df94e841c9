#include "module/job/executor.h"

#include "host/log.h"
#include "module/common/utils.h"
#include "module/job/mount_limit_manager.h"
#include "module/job/progress_reporter.h"

#include <ace/Time_Value.h>

#include <algorithm>
#include <chrono>

namespace cnware {

Executor::Executor(corvanta::Job* job)
    : Job_Executor_T<Job_Source_Result, Job_Options_Result, corvanta::Job_Event_Handler>(job) {}

Executor::~Executor() = default;

bool Executor::init() {
  const std::string& host_id = def_.host_id();
  if (!get_login_info(host_id, login_info_)) {
    VLOG_ERROR("Failed to get CNware login info for host %s.\n", host_id.c_str());
    return false;
  }
  if (!service_.init(login_info_)) {
    VLOG_ERROR("Failed to init CNware service for %s.\n", login_info_.host.c_str());
    return false;
  }
  if (!service_.get_version(version_)) {
    VLOG_ERROR("Failed to get CNware version from %s.\n", login_info_.host.c_str());
    return false;
  }
  return init_role();
}

bool Executor::init_role() {
  bool agent = false;
  if (!is_agent_vm(agent)) {
    VLOG_ERROR("Failed to check agent VM.\n");
    return false;
  }
  if (!agent) return true;
  if (!get_product_uuid(agent_vm_id_, true)) {
    VLOG_ERROR("Failed to get agent VM ID.\n");
    return false;
  }
  if (!Mount_Limit_Manager::instance()->enabled()) {
    VLOG_ERROR("Weight limit not enabled for VM agent: %s.\n", agent_vm_id_.c_str());
    return false;
  }
  return true;
}

uint64_t Executor::agent_avail_slots() const {
  if (agent_vm_id_.empty()) return 0;
  return Mount_Limit_Manager::instance()->limit_max();
}

bool Executor::is_canceled() const {
  return corvanta::job_state_is_canceled(job_->state());
}

void Executor::report_progress(corvanta::Servant_Task_Scheduler& scheduler,
                               Progress_Reporter& reporter) {
  using Clock = std::chrono::steady_clock;
  while (scheduler.is_running() && !is_canceled()) {
    reporter.update();
    // Up to 5 seconds until the next update, ended early by a state change;
    // waited in short slices so that the end of the last machine ends the
    // run at once rather than at the next update.
    const Clock::time_point next = Clock::now() + REPORT_INTERVAL;
    while (scheduler.is_running()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now());
      if (left.count() <= 0) break;
      ACE_Time_Value slice(0, static_cast<suseconds_t>(
                                  std::min<std::chrono::microseconds>(left, END_CHECK).count()));
      if (job_->state_event().wait(&slice, 0) == 0) break;
    }
  }
}

void Executor::add_history(json_spirit::Object history) {
  std::lock_guard<std::mutex> lock(history_lock_);
  histories_.push_back(json_spirit::Value(std::move(history)));
}

json_spirit::Array Executor::histories() const {
  std::lock_guard<std::mutex> lock(history_lock_);
  return histories_;
}

}  // namespace cnware

/*
 * Holds the steps shared by the backup and restore executors: init() logs in and classifies the
 * machine, setup_scheduler() and run_servants() drive a job's servant scheduler, and
 * take_vm_result() turns each servant reply into a history entry and totals. init() runs its steps
 * in order (login info, then the service, then the version, then the role), and each step needs
 * the one before it. The totals and histories that take_vm_result builds while the scheduler runs
 * are read back by run_servants once scheduler.wait() returns.
 */
#include "module/job/executor.h"

#include "host/framework/path_conf.h"
#include "host/framework/sdk_loader.h"
#include "host/framework/text_format.h"
#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"
#include "module/common/utils.h"
#include "module/job/mount_limit_manager.h"
#include "module/job/progress_reporter.h"
#include "module/job/utils.h"
#include "module/models/task/task_base.h"
#include "module/velo/check.h"

#include <ace/Time_Value.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace cnware {

namespace js = json_spirit;

std::string Executor::time_text(int64_t t) {
  if (t == 0) return "-";
  return corvanta::POSIX_Time_To_ISO8601(static_cast<time_t>(t), "%Y-%m-%d %H:%M:%S").str();
}

Executor::Executor(corvanta::Job* job)
    : Job_Executor_T<Job_Source_Result, Job_Options_Result, corvanta::Job_Event_Handler>(job) {}

Executor::~Executor() = default;

// Any failing step logs and returns false; fields for the later steps stay unset.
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

// A machine that is not an agent succeeds with agent_vm_id_ left empty, and setup_scheduler and
// agent_avail_slots use that to skip the mount limit. An agent machine fails unless the mount
// limit manager has already opened its weight-limit record.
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

// Example: with 20 max slots and 3 devices attached at open(), an agent machine offers 17; a
// machine that is not an agent offers 0 whatever the configuration.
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
      // Each slice is min(left, END_CHECK). With 250 ms left, that gives waits of 100, 100 and 50
      // ms.
      ACE_Time_Value slice(0, static_cast<suseconds_t>(
                                  std::min<std::chrono::microseconds>(left, END_CHECK).count()));
      // A return of 0 means the job's state event fired, so the outer loop checks for a cancel and
      // updates at once.
      if (job_->state_event().wait(&slice, 0) == 0) break;
    }
  }
}

int Executor::take_vm_result(const js::Object& reply, const char* kind, VM_Result& vm) {
  const js::Value* result = js::object_get_value(reply, "result");
  // A reply without "result" is an error reply. A handle_lost_servant code of 0 or more replaces
  // the default. Otherwise, as with a reply that has no "error" either, it ends as CODE_FAILED
  // with no history.
  if (!result) {
    if (const js::Object* err = js::object_get_object(reply, "error")) {
      int code = 0;
      std::string message;
      js::object_get(*err, "code", code);
      js::object_get(*err, "message", message);
      VLOG_ERROR("JSON-RPC request returned errno %d: %s\n", code, message.c_str());
      int lost = handle_lost_servant(*err);
      if (lost >= 0) return lost;
    }
    VLOG_EMERGENCY("Unexpected error in %N:%l, obj is not JSON-RPC response!\n");
    return Task_Base::CODE_FAILED;
  }
  if (result->type() != js::obj_type) {
    VELO_CHECK_FAIL("result is not object!");
    return Task_Base::CODE_FAILED;
  }
  const js::Object& r = result->get_obj();
  // Alerts are filed before the code is read, so a reply that asks for a retry still files its
  // alerts.
  if (const js::Value* alerts = js::object_get_value(r, "alerts")) {
    if (alerts->type() == js::array_type) commit_alerts(job_, alerts->get_array());
  }
  // A missing code, or one that is not an integer, counts as a failure.
  int code = Task_Base::CODE_FAILED;
  const js::Value* c = js::object_get_value(r, "code");
  if (c && c->type() == js::int_type) code = static_cast<int>(c->get_int64());
  // A retry returns before any history is kept, so a machine's entry comes only from a reply that
  // is not a retry.
  if (code == Task_Base::CODE_FAILED_RETRY) return code;

  js::Object history;
  uint64_t stored = 0, size = 0, set_size = 0;
  // Any missing or wrongly typed field throws. The whole result is then logged and CODE_FAILED
  // returned with no history, even when the code said success.
  try {
    stored = js::object_get_uint64_or_throw(r, "storaged_size");
    size = js::object_get_uint64_or_throw(r, "size");
    set_size = js::object_get_uint64_or_throw(r, "set_size");
    std::string host_id = js::object_get_str_or_throw(r, "host_id");
    std::string host = js::object_get_str_or_throw(r, "host");
    vm.vm_id = js::object_get_str_or_throw(r, "vm_id");
    vm.name = js::object_get_str_or_throw(r, "name");
    int64_t start = js::object_get_int64_or_throw(r, "start_time");
    int64_t end = js::object_get_int64_or_throw(r, "end_time");
    history = js::Object{{"set_size", set_size},
                         {"storaged_size", stored},
                         {"size", size},
                         {"host_id", host_id},
                         {"host", host},
                         {"vm_id", vm.vm_id},
                         {"name", vm.name},
                         {"succeed", code == Task_Base::CODE_SUCCESS},
                         {"start_time", time_text(start)},
                         {"end_time", time_text(end)}};
  } catch (const std::exception& e) {
    std::string text;
    js::write(*result, text);
    VLOG_ERROR("Unrecognized CNware VM %s response: %s.\n", kind, text.c_str());
    return Task_Base::CODE_FAILED;
  }
  // What the servant says beyond the record (the real backup type, the set,
  // the reason of a failure), for the person reading the result.
  for (const char* key : {"backup_type", "set_uuid", "error"})
    if (const js::Value* v = js::object_get_value(r, key)) history.set(key, *v);
  // A failed machine still gets its history. Only a success goes on to the totals below.
  add_history(std::move(history));
  if (code != Task_Base::CODE_SUCCESS) return code;
  // Example: two successful replies with sizes 10 and 20 leave source_size_ at 30 and succeed_vms_
  // at 2.
  storage_size_ += stored;
  source_size_ += size;
  set_size_ += set_size;
  ++succeed_vms_;
  return Task_Base::CODE_SUCCESS;
}

bool Executor::setup_scheduler(corvanta::Servant_Task_Scheduler& scheduler, const Params& params) {
  // The || chain stops at the first strategy that fails and leaves the later ones unset. The stop
  // callback captures this executor.
  if (!scheduler.register_stop_callback([this] { return is_canceled(); }) ||
      !scheduler.enable_owner_limit(params.parallel_vms_per_host) ||
      !scheduler.enable_retry(params.retries, params.retry_interval) ||
      !scheduler.enable_global_mutex() ||
      (!agent_vm_id_.empty() && !scheduler.enable_weight_limit(Mount_Limit_Manager::LIMIT_NAME))) {
    VLOG_ERROR("Failed to set strategy for scheduler\n");
    return false;
  }
  return true;
}

bool Executor::run_servants(corvanta::Servant_Task_Scheduler& scheduler,
                            Progress_Reporter& reporter, size_t count, const Params& params,
                            const char* kind, const Init_Servant& init_servant,
                            const Take_Reply& take_reply) {
  corvanta::SDK_Loader ceph_sdk("ceph", corvanta::Path_Conf::INSTALL_BASE, false);
  corvanta::Loose_Version latest = ceph_sdk.latest();
  // With no valid Ceph SDK version installed, init_servant gets an empty library folder.
  std::string lib_dir = latest.valid() ? ceph_sdk.path(latest) : std::string();
  // Example: 3 machines with parallel_vms 8 give 3 workers; 0 machines, or parallel_vms 0, still
  // give 1.
  size_t workers = std::max<size_t>(1, std::min<size_t>(count, params.parallel_vms));
  VLOG_INFO("Assigning %d workers to %s CNware VM.\n", static_cast<int>(workers), kind);
  if (!reporter.activate(def_.id())) return false;
  // init_servant is captured by reference and lib_dir by value, so each servant's init sees the
  // same folder.
  if (!scheduler.activate(
          workers,
          [&init_servant, lib_dir](corvanta::Servant& servant, const json_spirit::Value& t) {
            return init_servant(servant, t, lib_dir);
          },
          take_reply))
    return false;
  // report_progress also returns on a cancel; wait() then still waits for the scheduler to end,
  // and flush() comes after, so the last report includes every machine.
  report_progress(scheduler, reporter);
  scheduler.wait();
  reporter.flush();

  // The totals are read only after the scheduler has ended, and they go into the activity only
  // when the job has one.
  if (corvanta::Job_Activity* act = job_->activity()) {
    act->size = source_size_.load();
    act->set_size = set_size_.load();
    act->set_storage_size = storage_size_.load();
  }
  job_->set_result("cnware", json_spirit::Value(histories()));
  return true;
}

void Executor::add_history(json_spirit::Object history) {
  std::lock_guard<std::mutex> lock(history_lock_);
  histories_.push_back(json_spirit::Value(std::move(history)));
}

json_spirit::Array Executor::histories() const {
  std::lock_guard<std::mutex> lock(history_lock_);
  // Returns a copy, so the caller can use it after the lock is released while callbacks still
  // append.
  return histories_;
}

}  // namespace cnware

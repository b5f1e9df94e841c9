// Job_Executor_T: the skeleton of one run's executor, built on the job
// thread for that run alone. execute() runs the definition's password check,
// activity check, precondition, pre-action, the executor's own work
// (execute_i), the post-action, and reports the outcome through the event
// handler EVT: success, paused, canceled or failed, by the job's state.
// SRC and OPTS are the types of the definition's parsed source and options
// (src_ and opts_ are null when the definition holds other ones).
// Not thread-safe: used by the job thread; control operations reach it only
// through the job's shared state.
#pragma once

#include "host/framework/job.h"
#include "host/framework/script.h"
#include "host/log.h"
#include "json/value.h"
#include "module/velo/check.h"

#include <ctime>
#include <memory>

template <typename SRC, typename OPTS, typename EVT>
class Job_Executor_T {
 public:
  using source_type = SRC;
  using options_type = OPTS;
  using event_handler_type = EVT;

  explicit Job_Executor_T(corvanta::Job* job)
      : job_(job),
        def_(job->definition()),
        tgt_(def_.target()),
        act_(job->activity()),
        evt_handler_(job),
        src_(std::dynamic_pointer_cast<const SRC>(def_.source())),
        opts_(std::dynamic_pointer_cast<const OPTS>(def_.options())) {}
  virtual ~Job_Executor_T() = default;
  Job_Executor_T(const Job_Executor_T&) = delete;
  Job_Executor_T& operator=(const Job_Executor_T&) = delete;

  virtual bool remove() { return true; }
  virtual bool setup_ondemand() { return true; }
  virtual bool remove_ondemand() { return true; }
  virtual bool update(const corvanta::Job_Definition&) { return true; }
  virtual bool rollback() { return true; }
  // The run's own work; false when it did not succeed.
  virtual bool execute_i(const json_spirit::Object* options) = 0;
  virtual bool execute_pre_action();
  virtual bool execute_post_action();
  virtual bool check_condition() { return true; }
  virtual bool is_active(const json_spirit::Object*) { return true; }
  // A non-zero code fails the run (the definition has a protection password).
  virtual int check_password() { return 0; }

  // One run; true when it succeeded or had nothing to do (skipped, or its
  // precondition does not hold), false when it failed, paused or was canceled.
  bool execute(const json_spirit::Object* options);
  // The definition's precondition script holds (an empty one does).
  bool execute_precondition();

 protected:
  corvanta::Job* job_;
  const corvanta::Job_Definition& def_;
  const corvanta::Job_Target& tgt_;
  corvanta::Job_Activity* act_;
  EVT evt_handler_;
  std::shared_ptr<const SRC> src_;
  std::shared_ptr<const OPTS> opts_;
};

template <typename SRC, typename OPTS, typename EVT>
bool Job_Executor_T<SRC, OPTS, EVT>::execute(const json_spirit::Object* options) {
  if (!VELO_CHECK_NOTNULL(src_) || !VELO_CHECK_NOTNULL(act_)) return false;
  if (!def_.backup_protection_password().empty()) {
    int code = check_password();
    if (code != 0) {
      evt_handler_.handle_failure(code);
      return false;
    }
  }
  if (!is_active(options)) {
    act_->last_run_time = static_cast<int64_t>(time(nullptr));
    job_->state(corvanta::JOB_STATE_SKIPPED);
    return true;
  }
  if (!execute_precondition() || !check_condition()) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    act_->start_time = now;
    act_->last_run_time = now;
    job_->state(corvanta::JOB_STATE_IDLE);
    job_->sync(nullptr);
    return true;
  }
  evt_handler_.handle_start_job();
  bool pre = execute_pre_action();
  bool rc = pre && execute_i(options);
  bool post = rc || def_.run_post_action_always() ? execute_post_action() : true;
  if (pre && rc && post) {
    evt_handler_.handle_success();
    return true;
  }
  switch (job_->state()) {
    case corvanta::JOB_STATE_PAUSING:
      evt_handler_.handle_paused();
      break;
    case corvanta::JOB_STATE_CANCELING:
      evt_handler_.handle_canceled();
      break;
    default:
      evt_handler_.handle_failure(-1);
  }
  return false;
}

template <typename SRC, typename OPTS, typename EVT>
bool Job_Executor_T<SRC, OPTS, EVT>::execute_precondition() {
  return corvanta::execute_script(def_.precondition(), false, nullptr);
}

template <typename SRC, typename OPTS, typename EVT>
bool Job_Executor_T<SRC, OPTS, EVT>::execute_pre_action() {
  if (!corvanta::execute_script(def_.pre_action(), false, job_->log_msg_callback())) {
    if (!def_.ignore_pre_action_failure()) {
      VLOG_ERROR("Job %s: the pre-action failed\n", def_.id().c_str());
      return false;
    }
    VLOG_WARNING("Job %s: the pre-action failed; ignored as the job asks\n", def_.id().c_str());
  }
  return job_->state() == corvanta::JOB_STATE_RUNNING;
}

template <typename SRC, typename OPTS, typename EVT>
bool Job_Executor_T<SRC, OPTS, EVT>::execute_post_action() {
  if (def_.post_action().empty()) return true;
  // COMPLETING marks a run that goes on to its end; a stop or pause asked for
  // stays in the state, so that the outcome still tells it.
  if (job_->state() == corvanta::JOB_STATE_RUNNING) job_->state(corvanta::JOB_STATE_COMPLETING);
  if (corvanta::execute_script(def_.post_action(), false, job_->log_msg_callback())) return true;
  if (def_.ignore_post_action_failure()) {
    VLOG_WARNING("Job %s: the post-action failed; ignored as the job asks\n", def_.id().c_str());
    return true;
  }
  VLOG_ERROR("Job %s: the post-action failed\n", def_.id().c_str());
  return false;
}

// Default_Job_T<E>: a host Job whose runs build an executor E on the job
// (E(Job*), a Job_Executor_T) and call its execute(). start_i spawns a
// detached job thread that runs run_i and completes the run; the other slots
// build an executor for their own operation. Control: stop and resume are
// refused (-1); abort_i(options) asks for CANCELING and cancels the job thread
// (cooperatively: ACE_Thread_Manager::testcancel). Run_Options is what the job
// thread gets. Slots may be called from any host thread (as the host's Job).
#pragma once

#include "host/framework/job.h"
#include "host/log.h"
#include "json/value.h"
#include "module/velo/check.h"

#include <ace/Thread_Manager.h>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <new>

// The job and a copy of the action options, handed to the job thread (an
// empty copy means no options). Holds a reference, so the job outlives its
// thread.
struct Run_Options {
  corvanta::Job_Ptr job;
  json_spirit::Object options;
};

template <typename E>
class Default_Job_T : public corvanta::Job {
 public:
  using executor_type = E;
  using corvanta::Job::abort_i;

  explicit Default_Job_T(const corvanta::Job_Definition& definition) : Job(definition) {}

  int handle_exception(ACE_HANDLE) override { return 0; }
  int start_i(const json_spirit::Object* options) override;
  int stop_i(const json_spirit::Object*) override { return -1; }
  int abort_i(const json_spirit::Object* options) override;
  int resume_i(const json_spirit::Object*) override { return -1; }
  int remove_i(int flag, const json_spirit::Object* options) override;
  int update_i(const corvanta::Job_Definition& definition) override;
  int rollback_i() override;
  int setup_ondemand_i() override;
  int run_i(const json_spirit::Object* options) override;

 protected:
  // The job thread's id; 0 until started.
  std::atomic<ACE_thread_t> thr_id_{0};

 private:
  struct Rollback_Args {
    corvanta::Job_Ptr job;
    std::promise<void> started;
  };
  static constexpr long THREAD_FLAGS = THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED;
  static ACE_THR_FUNC_RETURN job_thread(void* arg);
  static ACE_THR_FUNC_RETURN rollback_thread(void* arg);
};

template <typename E>
int Default_Job_T<E>::start_i(const json_spirit::Object* options) {
  Run_Options* opt = new (std::nothrow) Run_Options;
  if (!VELO_CHECK_NOTNULL(opt)) return -1;
  opt->job = this;
  if (options) opt->options = *options;
  ACE_thread_t id = 0;
  if (ACE_Thread_Manager::instance()->spawn(job_thread, opt, THREAD_FLAGS, &id) == -1) {
    VLOG_ERROR("Job %s: cannot start the job thread: %m\n", definition().id().c_str());
    delete opt;
    return -1;
  }
  thr_id_ = id;
  return 0;
}

template <typename E>
ACE_THR_FUNC_RETURN Default_Job_T<E>::job_thread(void* arg) {
  std::unique_ptr<Run_Options> opt(static_cast<Run_Options*>(arg));
  corvanta::Job* job = opt->job.get();
  try {
    job->run_i(opt->options.empty() ? nullptr : &opt->options);
  } catch (const std::exception& e) {
    // A run must end even when its executor failed this way.
    VLOG_ERROR("Job %s: the job thread ended by an exception: %s\n", job->definition().id().c_str(),
               e.what());
    job->handle_exception();
    job->complete();
  }
  return 0;
}

template <typename E>
int Default_Job_T<E>::run_i(const json_spirit::Object* options) {
  set_job_thread();
  if (corvanta::Job_Activity* act = activity())
    corvanta::uuid_to_bytes(definition().uid(), act->uid);
  {
    E executor(this);
    executor.execute(options);
  }
  complete();
  return 0;
}

template <typename E>
int Default_Job_T<E>::abort_i(const json_spirit::Object*) {
  int rc = state_i(corvanta::JOB_STATE_CANCELING);
  ACE_thread_t id = thr_id_;
  if (id != 0) ACE_Thread_Manager::instance()->cancel(id);
  return rc;
}

template <typename E>
int Default_Job_T<E>::remove_i(int, const json_spirit::Object*) {
  E executor(this);
  for (auto& schedule : definition().schedules()) {
    if (schedule.type() != json_spirit::obj_type) continue;
    auto it = schedule.get_obj().find("type");
    if (it != schedule.get_obj().end() && it->second.type() == json_spirit::int_type &&
        it->second.get_int64() == corvanta::TYPE_ONDEMAND)
      executor.remove_ondemand();
  }
  executor.remove();
  return 0;
}

template <typename E>
int Default_Job_T<E>::update_i(const corvanta::Job_Definition& definition) {
  E executor(this);
  executor.update(definition);
  return 0;
}

template <typename E>
int Default_Job_T<E>::rollback_i() {
  Rollback_Args* args = new (std::nothrow) Rollback_Args;
  if (!VELO_CHECK_NOTNULL(args)) return -1;
  args->job = this;
  std::future<void> started = args->started.get_future();
  if (ACE_Thread_Manager::instance()->spawn(rollback_thread, args, THREAD_FLAGS) == -1) {
    VLOG_ERROR("Job %s: cannot start the rollback thread: %m\n", definition().id().c_str());
    delete args;
    return -1;
  }
  started.wait();
  return 0;
}

template <typename E>
ACE_THR_FUNC_RETURN Default_Job_T<E>::rollback_thread(void* arg) {
  std::unique_ptr<Rollback_Args> args(static_cast<Rollback_Args*>(arg));
  args->started.set_value();
  try {
    E executor(args->job.get());
    executor.rollback();
  } catch (const std::exception& e) {
    VLOG_ERROR("Job %s: the rollback ended by an exception: %s\n",
               args->job->definition().id().c_str(), e.what());
  }
  return 0;
}

template <typename E>
int Default_Job_T<E>::setup_ondemand_i() {
  E executor(this);
  return executor.setup_ondemand() ? 0 : -1;
}

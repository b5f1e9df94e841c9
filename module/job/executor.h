// Executor: the common base of the backup and restore executors in the job
// process. init() logs in to the CNware platform of the job definition,
// reads its version and finds out whether this machine is an agent machine
// (a CNware machine that can attach other machines' volumes); the progress
// loop, the cancel test and the per-machine totals and history live here.
//
// Built for one run on the job thread and destroyed at its end. The totals
// are atomics (the scheduler's result callbacks add to them on their
// threads); the history is appended under history_lock_.
#pragma once

#include "host/framework/job.h"
#include "host/framework/servant_task_scheduler.h"
#include "host/loose_version.h"
#include "module/client/api_service.h"
#include "module/common/login_info.h"
#include "module/job/job_executor_t.h"
#include "module/job/params.h"
#include "module/job/parser.h"

#include "json/value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace cnware {

class Progress_Reporter;

class Executor
    : public Job_Executor_T<Job_Source_Result, Job_Options_Result, corvanta::Job_Event_Handler> {
 public:
  static constexpr std::chrono::seconds REPORT_INTERVAL{5};
  static constexpr std::chrono::milliseconds END_CHECK{100};

  explicit Executor(corvanta::Job* job);
  ~Executor() override;

  // Logs in to CNware and classifies this machine; true on success.
  virtual bool init();
  // True once the job is being cancelled or aborted.
  bool is_canceled() const;
  // Updates the reporter every REPORT_INTERVAL (sooner on a state change)
  // while the scheduler runs and the job is not cancelled; returns within
  // END_CHECK of the scheduler's end.
  void report_progress(corvanta::Servant_Task_Scheduler& scheduler, Progress_Reporter& reporter);
  // Finds out whether this machine is a CNware machine, and its id.
  bool init_role();
  // Mount slots this machine offers the module (0 on no agent machine).
  uint64_t agent_avail_slots() const;

 protected:
  // The machine a servant's reply was about.
  struct VM_Result {
    std::string vm_id;
    std::string name;
  };
  // Takes a servant's reply for one machine (kind, "backup" or "restore",
  // names it in the messages): files its alerts; unless it asks for a retry,
  // appends the machine's history, and on success adds to the totals and
  // counts the machine. Returns the task's code: the reply's, or CODE_FAILED
  // for a reply that holds no machine result (logged, no history).
  int take_vm_result(const json_spirit::Object& reply, const char* kind, VM_Result& vm);
  // Sets the strategies of a job's servant scheduler: stop on cancel, at
  // most parallel_vms_per_host machines per host, the job's retries, one
  // global mutex, and the mount slots of the agent machine when this is one.
  bool setup_scheduler(corvanta::Servant_Task_Scheduler& scheduler, const Params& params);
  using Init_Servant =
      std::function<bool(corvanta::Servant&, const json_spirit::Value& task, const std::string&)>;
  using Take_Reply = std::function<int(const json_spirit::Object& reply)>;
  // Runs the count machines enqueued on scheduler with at most parallel_vms
  // servants (init_servant gets each task and the Ceph library folder),
  // reports progress until they end, then records the totals in the job
  // activity and the histories as the job's "cnware" result. kind
  // ("backup", "restore") names the run in the log. False when the reporter
  // or the scheduler cannot start.
  bool run_servants(corvanta::Servant_Task_Scheduler& scheduler, Progress_Reporter& reporter,
                    size_t count, const Params& params, const char* kind,
                    const Init_Servant& init_servant, const Take_Reply& take_reply);

  // The code for a machine whose servant ended without a reply (the
  // scheduler's own error reply), or -1 to treat it as any failed reply.
  virtual int handle_lost_servant(const json_spirit::Object& /*error*/) { return -1; }

  // A history time: local "YYYY-MM-DD hh:mm:ss", "-" for 0.
  static std::string time_text(int64_t t);

  // Appends one machine's history under the lock.
  void add_history(json_spirit::Object history);
  // A copy of the histories so far.
  json_spirit::Array histories() const;

  API_Service service_;
  corvanta::Loose_Version version_;
  std::atomic<uint32_t> succeed_vms_{0};
  std::atomic<uint64_t> storage_size_{0};
  std::atomic<uint64_t> source_size_{0};
  std::atomic<uint64_t> set_size_{0};
  Login_Info login_info_;
  json_spirit::Array histories_;
  std::string agent_vm_id_;

 private:
  mutable std::mutex history_lock_;
};

}  // namespace cnware

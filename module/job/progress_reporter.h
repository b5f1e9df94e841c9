// Progress_Reporter: the job process's view of its machines' progress. Each
// machine added before activate() gets a record file (VM_Progress_Info,
// zeroed and PENDING at activation) that the machine's servant writes;
// update() and flush() read every record and hand the host one progress list
// (flush() marks it the run's last report). Once a record reads COMPLETED or
// FAILED its entry is final and the record is not read again. Used by the
// job thread only; destroying the reporter unmaps the records and leaves the
// files on disk.
#pragma once

#include "host/framework/job.h"
#include "host/framework/job_activity.h"
#include "module/job/vm_progress_info.h"

#include <list>
#include <memory>
#include <string>
#include <utility>

namespace cnware {

class Progress_Reporter {
 public:
  // Neither is owned; both must outlive the reporter. act (the shared job
  // record, read for its state) may be null: the state reported is then 0.
  Progress_Reporter(corvanta::Job_Event_Handler& event_handler, const corvanta::Job_Activity* act);
  Progress_Reporter(const Progress_Reporter&) = delete;
  Progress_Reporter& operator=(const Progress_Reporter&) = delete;

  // Before activate() only; uuid and name non-empty. False after a failed
  // internal check (nothing is added).
  bool add_vm(const std::string& uuid, const std::string& name);
  // Creates (truncating) each machine's record "act/cnware/<job_def_id>/<uuid>".
  // Once only. A failed open is logged and ends activation with false; the
  // records opened before it stay open.
  bool activate(const std::string& job_def_id);
  // Reads the records and reports; false when a check failed or the host
  // refused the report.
  bool update() { return update_i(false); }
  // The same, as the run's last report.
  bool flush() { return update_i(true); }

  const corvanta::VM_Job_Progress_List& progresses() const { return vm_progresses_; }

 private:
  using Handle_Ptr = std::unique_ptr<VM_Progress_Info_Handle>;

  bool update_i(bool last);

  corvanta::Job_Event_Handler& event_handler_;
  const corvanta::Job_Activity* act_;
  corvanta::VM_Job_Progress_List vm_progresses_;
  // Entry and its record; a cleared entry pointer is final and no longer read.
  std::list<std::pair<corvanta::VM_Job_Progress*, Handle_Ptr>> progress_handles_;
  bool activated_ = false;
};

}  // namespace cnware

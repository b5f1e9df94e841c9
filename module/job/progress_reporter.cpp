/*
 * Keeps one progress entry per machine and one record handle per entry. add_vm() fills the
 * entries, and activate() opens a record for each of them. update_i() copies the record fields
 * into the entries and hands the whole list to the host event handler. Entries are added only
 * before activation, because the handle list keeps pointers to them.
 */
#include "module/job/progress_reporter.h"

#include "host/log.h"
#include "module/velo/check.h"

#include <fcntl.h>

namespace cnware {

Progress_Reporter::Progress_Reporter(corvanta::Job_Event_Handler& event_handler,
                                     const corvanta::Job_Activity* act)
    : event_handler_(event_handler), act_(act) {}

// Checks run in this order, and any failed check returns false with nothing added. Refusing
// additions after activation keeps vm_progresses_ unchanged while progress_handles_ points into
// it.
bool Progress_Reporter::add_vm(const std::string& uuid, const std::string& name) {
  if (!VELO_CHECK_MSG(progress_handles_.empty(), "progress_handles_.empty() is false"))
    return false;
  // Also after an activation that opened no record (no machines, or a failed first open).
  if (!VELO_CHECK_FALSE(activated_)) return false;
  if (!VELO_CHECK_MSG(!uuid.empty(), "uuid is empty")) return false;
  if (!VELO_CHECK_MSG(!name.empty(), "name is empty")) return false;
  corvanta::VM_Job_Progress p;
  p.uuid = uuid;
  p.name = name;
  vm_progresses_.push_back(std::move(p));
  return true;
}

bool Progress_Reporter::activate(const std::string& job_def_id) {
  if (!VELO_CHECK_MSG(progress_handles_.empty(), "progress_handles_.empty() is false"))
    return false;
  if (!VELO_CHECK_MSG(!job_def_id.empty(), "job_def_id is empty")) return false;
  if (!VELO_CHECK_FALSE(activated_)) return false;
  // Set before any record is opened, so a failed activation cannot be retried, and add_vm stays
  // closed.
  activated_ = true;
  for (corvanta::VM_Job_Progress& v : vm_progresses_) {
    if (!VELO_CHECK_MSG(!v.uuid.empty(), "v.uuid is empty")) return false;
    auto handle = std::make_unique<VM_Progress_Info_Handle>();
    // O_CREAT with O_TRUNC gives each run a fresh record, created with mode 0750.
    if (handle->open_record(job_def_id, v.uuid, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0750) !=
        0) {
      VLOG_ERROR("Failed to activate reporter, job_def_id: %s, VM uuid: %s.\n", job_def_id.c_str(),
                 v.uuid.c_str());
      return false;
    }
    if (!VELO_CHECK_MSG(handle->get() != nullptr, "handle is NULL")) return false;
    progress_handles_.emplace_back(&v, std::move(handle));
  }
  return true;
}

bool Progress_Reporter::update_i(bool last) {
  for (auto& i : progress_handles_) {
    // Final entries are not read again, but they are still reported with their last values.
    if (i.first == nullptr) continue;
    if (!VELO_CHECK_MSG(i.second != nullptr, "i.second is NULL")) return false;
    const VM_Progress_Info* info = i.second->get();
    if (!VELO_CHECK_MSG(info != nullptr, "handle is NULL")) return false;
    // The servant writes while we read: each field is one aligned load, and a
    // pair of fields seen between two writes is corrected by the next update.
    corvanta::VM_Job_Progress& v = *i.first;
    v.total_bytes = __atomic_load_n(&info->total_bytes, __ATOMIC_RELAXED);
    v.processed_bytes = __atomic_load_n(&info->processed_bytes, __ATOMIC_RELAXED);
    v.virtual_disk_count = __atomic_load_n(&info->virtual_disk_count, __ATOMIC_RELAXED);
    v.processed_virtual_disk_count =
        __atomic_load_n(&info->processed_virtual_disk_count, __ATOMIC_RELAXED);
    v.start_time = __atomic_load_n(&info->start_time, __ATOMIC_RELAXED);
    v.end_time = __atomic_load_n(&info->end_time, __ATOMIC_RELAXED);
    v.state = __atomic_load_n(&info->state, __ATOMIC_RELAXED);
    if (v.state == VM_Progress_Info::STATE_COMPLETED || v.state == VM_Progress_Info::STATE_FAILED)
      i.first = nullptr;
  }
  int state = act_ ? __atomic_load_n(&act_->state, __ATOMIC_RELAXED) : 0;
  // Every entry, final or not, goes to the host in one call. Only a return of -1 counts as a
  // refusal.
  return event_handler_.handle_vm_progress(vm_progresses_, state, last) != -1;
}

}  // namespace cnware

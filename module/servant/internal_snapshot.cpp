/*
 * Manages CNware domain snapshots of the machine through service_: it creates one over chosen
 * disks, deletes by name, reverts, and cleans up leftovers. list_sorted is the shared step behind
 * del_all, which walks the snapshots newest first, and behind is_last_snapshot, which needs them
 * oldest first.
 */
#include "module/servant/internal_snapshot.h"

#include "host/log.h"
#include "module/servant/snapshot_name.h"
#include "module/velo/check.h"

#include <algorithm>

namespace cnware {

Snapshot_Value Internal_Snapshot::create_i(const std::string& name,
                                           const std::vector<std::string>& vol_ids) {
  Domain_Snapshot_Setting setting;
  setting.name = name;
  for (const std::string& id : vol_ids)
    if (const Disk* disk = find_disk(id)) setting.snap_disks.push_back(disk->source_file);
  Domain_Snapshot snapshot;
  if (!service_.create_domain_snapshot(vm_.id, setting, snapshot)) return Snapshot_Value();
  return Snapshot_Value(std::move(snapshot));
}

bool Internal_Snapshot::del(const Snapshot_Value& value) {
  if (!VELO_CHECK_FALSE(!value.is_internal())) return false;
  return del(value.get_internal().name);
}

bool Internal_Snapshot::del(const std::string& name) {
  return service_.delete_domain_snapshot(vm_.id, name, false);
}

bool Internal_Snapshot::list_sorted(std::vector<Domain_Snapshot>& snapshots, bool newest_first) {
  if (!service_.list_domain_snapshots(vm_.id, snapshots)) return false;
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [newest_first](const Domain_Snapshot& a, const Domain_Snapshot& b) {
                     // Create times 30, 10, 20 sort to 30, 20, 10 newest first, or to 10, 20, 30
                     // otherwise; equal times keep the service's listing order.
                     return newest_first ? a.create_time > b.create_time
                                         : a.create_time < b.create_time;
                   });
  return true;
}

bool Internal_Snapshot::del_all(const std::vector<std::string>& excludes) {
  std::vector<Domain_Snapshot> snapshots;
  if (!list_sorted(snapshots, true)) return false;
  bool ok = true;
  for (const Domain_Snapshot& snapshot : snapshots) {
    // Exclusions are matched against the exact snapshot name.
    if (std::find(excludes.begin(), excludes.end(), snapshot.name) != excludes.end()) continue;
    // Only the module's own snapshots; anybody else's are never touched.
    if (!Snapshot_Name().parse(snapshot.name.c_str(), snapshot.name.size())) continue;
    // A snapshot listed without a domain id is deleted under this machine's id.
    const std::string& domain_id = snapshot.domain_id.empty() ? vm_.id : snapshot.domain_id;
    if (!service_.delete_domain_snapshot(domain_id, snapshot.name, false)) {
      VLOG_ERROR("Failed to delete residual snapshot %s of VM %s.\n", snapshot.name.c_str(),
                 vm_.id.c_str());
      // The loop goes on after a failure, so one stuck snapshot does not keep the others from
      // being removed.
      ok = false;
    }
  }
  return ok;
}

bool Internal_Snapshot::is_last_snapshot(const std::string& last) {
  if (!VELO_CHECK_MSG(!last.empty(), "last is empty")) return false;
  std::vector<Domain_Snapshot> snapshots;
  if (!list_sorted(snapshots, false) || snapshots.empty()) return false;
  // Sorted oldest first, the back is the newest snapshot, so the question is whether last is the
  // one created most recently; an empty list gives false.
  return snapshots.back().name == last;
}

std::string Internal_Snapshot::extract_key(const Snapshot_Value& value) {
  if (!VELO_CHECK_FALSE(!value.is_internal())) return std::string();
  return value.get_internal().name;
}

bool Internal_Snapshot::rollback(const Snapshot_Value& value) {
  if (!VELO_CHECK_FALSE(!value.is_internal())) return false;
  const std::string& name = value.get_internal().name;
  if (!service_.revert_domain_snapshot(vm_.id, name)) {
    VLOG_ERROR("Failed to revert VM %s to snapshot %s.\n", vm_.id.c_str(), name.c_str());
    return false;
  }
  return true;
}

}  // namespace cnware

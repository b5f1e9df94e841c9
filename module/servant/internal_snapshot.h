// Internal_Snapshot: a CNware domain snapshot of the machine, named by the
// module (Snapshot_Name), keyed by its name. Residual clean-up deletes only
// snapshots whose names parse as the module's. Thread-safety as
// Snapshot_Impl.
#pragma once

#include "module/servant/snapshot_impl.h"

#include <string>
#include <vector>

namespace cnware {

class Internal_Snapshot : public Snapshot_Impl {
 public:
  using Snapshot_Impl::Snapshot_Impl;

  bool del(const Snapshot_Value& value) override;
  // Deletes the snapshot name of the machine; its children are kept.
  bool del(const std::string& name) override;
  bool del_all(const std::vector<std::string>& excludes) override;
  bool is_last_snapshot(const std::string& last) override;
  std::string extract_key(const Snapshot_Value& value) override;
  bool rollback(const Snapshot_Value& value) override;

 protected:
  // Snapshots the disks vol_ids by their source files (empty: every disk).
  Snapshot_Value create_i(const std::string& name,
                          const std::vector<std::string>& vol_ids) override;

 private:
  // The machine's snapshots sorted by creation time (stable for equal times).
  bool list_sorted(std::vector<Domain_Snapshot>& snapshots, bool newest_first);
};

}  // namespace cnware

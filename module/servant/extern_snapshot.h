// Extern_Snapshot: a CNware custom snapshot of the machine, which makes one
// new snapshot volume per disk, keyed by its task id. Deleting a value
// deletes its volumes; residual clean-up deletes the volumes named after a
// disk's file by the ".B.<file>[_<13 digits>]" rule that are not in use.
// There is no rollback. Thread-safety as Snapshot_Impl.
#pragma once

#include "module/servant/snapshot_impl.h"

#include <string>
#include <vector>

namespace cnware {

class Extern_Snapshot : public Snapshot_Impl {
 public:
  using Snapshot_Impl::Snapshot_Impl;

  // Deletes the snapshot volumes of value (the custom snapshot record stays).
  bool del(const Snapshot_Value& value) override;
  // Deletes the custom snapshot id.
  bool del(const std::string& id) override;
  // excludes holds volume ids of disks to leave alone; always true.
  bool del_all(const std::vector<std::string>& excludes) override;
  std::string extract_key(const Snapshot_Value& value) override;
  // Not supported: false.
  bool rollback(const Snapshot_Value& value) override;

  // The name prefix of a disk's snapshot volumes: ".B." and the last path
  // component of its source file.
  static std::string residual_prefix(const std::string& source_file);
  // Whether a volume name is the prefix alone or the prefix, "_" and exactly
  // 13 digits (each "." of the prefix matches any character).
  static bool is_residual_name(const std::string& prefix, const std::string& name);

 protected:
  // name is not used: CNware names the volumes.
  Snapshot_Value create_i(const std::string& name,
                          const std::vector<std::string>& vol_ids) override;
};

}  // namespace cnware

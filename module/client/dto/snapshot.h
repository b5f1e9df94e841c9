// Snapshot records: Domain_Snapshot (an internal snapshot), the request
// bodies that create or delete snapshots, and Custom_Domain_Snapshot (an
// external snapshot) with its Disk_Info entries. Plain records; not
// synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

struct Domain_Snapshot {
  using State = Domain_Snapshot_State;

  std::string name;
  std::string parent_name;
  std::string description;
  int64_t create_time = 0;  // key "creationTime"
  std::string domain_id;
  bool is_current_snap = false;
  bool is_memory_snap = false;
  State state = State::UNKNOWN;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

// Body of create_domain_snapshot (dump only).
struct Domain_Snapshot_Setting {
  std::string name;
  bool is_memory_snap = false;
  std::string description;
  std::vector<std::string> snap_disks;  // disk device names

  void operator>>(Object& obj) const;
};

// Body of delete_domain_snapshot (dump only).
struct Delete_Domain_Snapshot_Setting {
  bool is_delete_children = false;

  void operator>>(Object& obj) const;
};

// Body of create_custom_domain_snapshot (dump only).
struct Custom_Domain_Snapshot_Setting {
  std::vector<std::string> snap_disks;

  void operator>>(Object& obj) const;
};

// One disk of an external snapshot: the snapshot volume and its origin.
struct Disk_Info {
  std::string vol_id;
  std::string vol_name;
  std::string origin_vol_id;
  std::string storage_pool_id;
  std::string storage_pool_name;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Custom_Domain_Snapshot {
  std::string id;
  std::string domain_id;
  std::string host_id;
  std::vector<Disk_Info> disk_infos;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware

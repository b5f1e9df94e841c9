// What one machine restore does: the backup set to restore, the target
// machine, and where each disk and interface goes. The job definition's
// "entries" and the servant's "entry" share this JSON form. Load (`<<`)
// never throws and logs its own failure; dump (`>>`) writes every target key,
// and the lists only when not empty. Plain copyable data; not synchronised.
#pragma once

#include "json/json_spirit.h"
#include "module/client/dto/storage_pool.h"
#include "module/common/value_names.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cnware {

// The machine that receives the restore. Every key is optional; zero CPU or
// memory keeps the backed-up value for a new machine.
struct Target_VM {
  std::string host_id;
  std::string vm_id;
  std::string vm_name;
  uint16_t cpu_count = 0;
  uint16_t cpu_cores = 0;
  uint64_t mem_size = 0;

  bool operator<<(const json_spirit::Object& obj);  // always true
  void operator>>(json_spirit::Object& obj) const;
};

// Where a disk is created: a pool (id and type, required) and the volume's
// format (required), name and preallocation.
struct Target_Volume {
  std::string storage_pool_id;
  Storage_Pool::Type storage_pool_type{};
  std::string volume_id;  // carried and written back only
  std::string volume_name;
  Preallocation prealloc = Preallocation::OFF;
  Vol_Format format = Vol_Format::QCOW2;

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

// The network an interface joins: a port group (classical) or a VPC with its
// private network. A target naming neither does not load.
struct Target_NIC {
  std::string port_group_id;
  std::string vpc_id;
  std::string private_net_id;
  Network_Type network_type = Network_Type::CLASSICAL;
  NIC_Type model = NIC_Type::HIGH_SPEED;

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

// A source object (machine id, disk vol_id or interface id in the set) and
// its explicit target, if any.
template <typename T>
struct Target_Entry {
  std::string src_id;
  std::optional<T> tgt;

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

using VM_Base_Entry = Target_Entry<Target_VM>;
using Volume_Entry = Target_Entry<Target_Volume>;
using NIC_Entry = Target_Entry<Target_NIC>;

struct Restore_Entry {
  std::string catalog_uuid;  // the newest set of the chain to restore
  VM_Base_Entry vm_base;
  std::vector<Volume_Entry> volumes;
  std::vector<NIC_Entry> nics;
  uint64_t weight = 0;  // mount slots the restore takes

  bool operator<<(const json_spirit::Object& obj);
  bool operator<<(const json_spirit::Value& value);  // false for a non-object
  void operator>>(json_spirit::Object& obj) const;
};

}  // namespace cnware

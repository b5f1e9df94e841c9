// Disk records: Disk (a disk of a machine in full), Disk_Simplify (a disk in
// a machine listing) and Disk_Setting (a disk to add to a machine). Plain
// records; not synchronised.
#pragma once

#include "module/client/dto/bootable.h"
#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>

namespace cnware {

struct Disk : Bootable {
  uint64_t allocation = 0;
  int boot_order = 0;  // 0: not in the boot order
  Bus bus = Bus::UNKNOWN;
  Cache cache = Cache::NONE;
  uint64_t capacity = 0;
  std::string dev;
  Disk_Type disk_type = Disk_Type::UNKNOWN;
  Vol_Format driver_type = Vol_Format::UNKNOWN;
  int64_t io_hang_timeout_ms = 0;
  bool is_encrypt = false;
  uint64_t max_capacity = 0;
  Preallocation preallocation = Preallocation::UNKNOWN;  // travels as its name
  std::string remark;
  bool shareable = false;
  std::string source_file;
  bool status = false;
  std::string storage_pool_id;
  std::string storage_pool_name;
  Storage_Pool_Type storage_pool_type = Storage_Pool_Type{0};
  std::string vol_id;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
  // {"bus": bus name, "dev": dev}
  Object boot_desc() const override;
};

struct Disk_Simplify : Bootable {
  int boot_order = 0;
  Bus bus = Bus::UNKNOWN;  // travels as its name
  std::string dev;
  uint64_t disk_size = 0;
  std::string id;
  bool is_persistence = false;
  std::string path;
  Vol_Format qemu_type = Vol_Format::UNKNOWN;  // travels as its name
  bool shareable = false;
  std::string storage_pool_id;
  Storage_Pool_Type storage_pool_type = Storage_Pool_Type{0};
  Disk_Type type = Disk_Type::UNKNOWN;  // travels as its name
  uint64_t virtual_size = 0;
  std::string vol_id;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
  // {"bus": bus name, "dev": dev}
  Object boot_desc() const override;
};

// A disk to add: a new volume in a pool (MOUNT_NEW: "poolName"/"volName") or
// an existing volume (MOUNT_OLD: "oldPool"/"oldVol").
struct Disk_Setting {
  Bus bus = Bus::VIRTIO;
  Cache cache = Cache::NONE;
  uint64_t capacity = 0;
  int64_t io_hang_timeout_ms = 0;
  bool is_encrypt = false;
  Disk_Source source = Disk_Source::MOUNT_NEW;
  Preallocation preallocation = Preallocation::OFF;  // travels as its name
  std::string remark;
  bool shareable = false;
  Vol_Format type = Vol_Format::QCOW2;
  std::string pool_name;
  std::string vol_name;

  Disk_Setting() = default;
  // A new volume like the disk's, in the disk's pool (vol_name left empty).
  explicit Disk_Setting(const Disk& disk);

  // Reads the pool and volume under the keys of its source, falling back to
  // the other pair; one of the two keys of each pair is required.
  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware

// Storage volume records: Storage_Volume with its users
// (Storage_Volume_User), and the bodies that create or delete volumes
// (Storage_Volume_Setting, Delete_Storage_Volume_Setting,
// Batch_Delete_Storage_Volumes_Setting). Plain records; not synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

// A machine that uses a volume, and how.
struct Storage_Volume_User {
  std::string bus;
  std::string dev;
  std::string domain_id;
  std::string domain_name;
  bool hide = false;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Storage_Volume {
  using Status = Storage_Volume_Status;

  uint64_t allocation = 0;
  uint64_t capacity = 0;
  bool encrypt = false;
  std::string id;
  std::string name;
  std::string path;
  Preallocation preallocation = Preallocation::OFF;  // travels as its number
  std::string remark;
  bool shareable = false;
  Status status = Status::UNKNOWN;
  std::string storage_pool_id;
  std::string storage_pool_name;
  std::string time;
  Vol_Format type = Vol_Format::QCOW2;  // travels as its number
  std::vector<Storage_Volume_User> user_list;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Storage_Volume_Setting {
  uint64_t capacity = 0;
  Vol_Format format_type = Vol_Format::QCOW2;
  std::string host_id;
  std::string name;
  Preallocation preallocation = Preallocation::OFF;
  std::string remark;

  Storage_Volume_Setting() = default;
  // A volume like the given one (host_id left empty).
  explicit Storage_Volume_Setting(const Storage_Volume& volume)
      : capacity(volume.capacity),
        format_type(volume.type),
        name(volume.name),
        preallocation(volume.preallocation),
        remark(volume.remark) {}

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Delete_Storage_Volume_Setting {
  bool delete_affirm = true;
  std::string host_id;
  bool is_wipe_volume = false;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Batch_Delete_Storage_Volumes_Setting : Delete_Storage_Volume_Setting {
  std::vector<std::string> vol_ids;  // key "volIdList"

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware

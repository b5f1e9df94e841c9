// Storage_Resource: a LUN or share of a storage store. Plain record; not
// synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>

namespace cnware {

struct Storage_Resource {
  using Join_Type = Storage_Resource_Join_Type;
  using Status = Storage_Resource_Status;
  using Store_Type = Storage_Resource_Store_Type;

  uint64_t available = 0;
  uint64_t capacity = 0;
  int host_num = 0;
  std::string id;
  Join_Type join_type = Join_Type::SCAN;
  std::string naa;
  std::string remark;
  std::string resource_name;
  Status status = Status::OK;
  std::string storage_pool_id;
  std::string storage_pool_name;
  std::string storage_san_id;
  Store_Type store_type = Store_Type::ISCSI;
  int64_t use_capacity = 0;  // key "usedCapacity"
  std::string wwn;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware

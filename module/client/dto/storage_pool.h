// Storage_Pool: a CNware storage pool with the hosts that see it
// (Storage_Pool::Host_Relation, each with its mount path). Plain records; not
// synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

struct Storage_Pool {
  using Type = Storage_Pool_Type;
  using Storage_Type = Storage_Pool_Storage_Type;
  using Use_Type = Storage_Pool_Use_Type;
  using Status = Storage_Pool_Status;

  struct Host_Relation {
    bool active = false;
    std::string cluster_id;
    std::string host_id;
    std::string id;
    std::string path;  // mount path on the host; empty for pools without one
    std::string pool_id;
    std::string storage_pool_id;
    std::string storage_pool_name;

    bool operator<<(const Object& obj);
    void operator>>(Object& obj) const;
  };

  uint64_t allocation = 0;
  uint64_t available = 0;
  uint64_t capacity = 0;
  std::string id;
  std::string name;
  std::string remark;
  Status status = Status::ACTIVE;
  std::string storage_resource_id;
  std::string storage_resource_name;
  std::string storage_san_id;
  std::string storage_san_name;
  Storage_Type storage_type = Storage_Type::LOCAL;
  Type type = Type::LOCAL;
  Use_Type use_type = Use_Type::NORMAL;
  uint64_t used_capacity = 0;
  std::vector<Host_Relation> host_relation;  // key "spHostRelationRspList"

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware

// Storage back-end records: Storage_Store (a store), IP_SAN_Store_Setting
// (the body that adds an IP SAN or RBD store) and its IP_Port entries. Plain
// records; not synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

struct Storage_Store {
  using Store_Type = Storage_Store_Type;

  uint64_t capacity = 0;
  int host_num = 0;
  std::string id;
  std::string ip;
  std::string remark;
  int resource_num = 0;
  std::string name;  // key "storageName"
  // Read from "storeType", written as "storageType".
  Store_Type type = Store_Type::UNKNOWN;
  bool chap = false;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct IP_Port {
  std::string ip;
  int port = 0;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct IP_SAN_Store_Setting {
  std::vector<std::string> host_ids;
  std::vector<IP_Port> ip_list;  // key "mulTiPathIpList", spelled so
  std::string name;
  json_spirit::Secure_String password;
  std::string remark;
  std::string user;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware

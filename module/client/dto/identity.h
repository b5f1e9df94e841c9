// Identity records of a CNware session: the product (its version), users,
// roles and secrets. Records: plain data loading from and dumping to JSON
// objects; not synchronised.
#pragma once

#include "json/json_spirit.h"
#include "module/common/value_names.h"

#include <cstdint>
#include <string>

namespace cnware {

// Answer of the product query.
struct Product {
  std::string name;     // "productName", required
  std::string desc1;    // "productDesc1", optional, written when not empty
  std::string desc2;    // "productDesc2", optional, written when not empty
  std::string version;  // "productVersion", required

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

struct User {
  using Type = User_Type;

  std::string id;               // "id"
  bool is_enabled = false;      // "isEnabled"
  bool is_sys_default = false;  // "isSysDefault"
  std::string login_name;       // "loginName"
  std::string name;             // "name"
  std::string role_id;          // "roleId"
  std::string role_name;        // "roleName"
  Type type = Type::LOCAL;      // "type"; every key required

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

struct Role {
  // Role type code of a CNware system administrator.
  static constexpr const char* SYSTEM_MANAGER = "SYSTEM_MANAGER";

  int enabled = 0;             // "enabled"
  int is_sye_default = 0;      // "isSysDefault"
  std::string name;            // "name"
  std::string remark;          // "remark", optional, written when not empty
  std::string role_type_code;  // "roleTypeCode"
  std::string role_type_name;  // "roleTypeName"
  std::string uuid;            // "uuid"

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

struct Secret {
  using Source = Secret_Source;
  using Status = Secret_Status;

  std::string id;                    // "id"
  std::string key;                   // "key"
  uint64_t last_hours = 0;           // "lastHours", optional, written when not 0
  std::string name;                  // "name"
  std::string note;                  // "note", optional, written when not empty
  Source source = Source::UNKNOWN;   // "source"
  Status status = Status::ARCHIVED;  // "status"
  std::string tag;                   // "tag", optional, written when not empty

  bool operator<<(const json_spirit::Object& obj);
  void operator>>(json_spirit::Object& obj) const;
};

}  // namespace cnware

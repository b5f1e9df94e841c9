/*
 * Loads and dumps the Product, User, Role and Secret records against their CNware keys. Each load
 * runs inside CNWARE_LOAD with its own log message and returns whether the object loaded; keys
 * passed with FG_NOTHROW may be absent. Each dump writes the keys its load reads and leaves out
 * optional text when it is empty, and lastHours when it is zero. A loaded record therefore dumps
 * to an object its load accepts again.
 */
#include "module/client/dto/identity.h"

#include "module/json_binding/json_binding.h"

namespace cnware {

using json_spirit::extract_or_throw;
using json_spirit::FG_NOTHROW;
using json_spirit::insert;
using json_spirit::skip_empty;
using json_spirit::skip_if;

bool Product::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load product, details: %s.\n", [&] {
    extract_or_throw(obj)("productName", name)("productDesc1", desc1, FG_NOTHROW)(
        "productDesc2", desc2, FG_NOTHROW)("productVersion", version);
  });
}

void Product::operator>>(Object& obj) const {
  insert(obj)("productName", name)("productDesc1", desc1 | skip_empty)(
      "productDesc2", desc2 | skip_empty)("productVersion", version);
}

bool User::operator<<(const Object& obj) {
  // Every key is required, so an object missing any one of them, such as "type", fails to load.
  return CNWARE_LOAD("Failed to load user, details: %s.\n", [&] {
    extract_or_throw(obj)("id", id)("isEnabled", is_enabled)("isSysDefault", is_sys_default)(
        "loginName", login_name)("name", name)("roleId", role_id)("roleName", role_name)("type",
                                                                                         type);
  });
}

void User::operator>>(Object& obj) const {
  insert(obj)("id", id)("isEnabled", is_enabled)("isSysDefault", is_sys_default)(
      "loginName", login_name)("name", name)("roleId", role_id)("roleName", role_name)("type",
                                                                                       type);
}

bool Role::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load role, details: %s.\n", [&] {
    // "isSysDefault" fills is_sye_default; remark is the only optional key.
    extract_or_throw(obj)("enabled", enabled)("isSysDefault", is_sye_default)("name", name)(
        "remark", remark, FG_NOTHROW)("roleTypeCode", role_type_code)("roleTypeName",
                                                                      role_type_name)("uuid", uuid);
  });
}

void Role::operator>>(Object& obj) const {
  insert(obj)("enabled", enabled)("isSysDefault", is_sye_default)("name", name)(
      "remark", remark | skip_empty)("roleTypeCode", role_type_code)("roleTypeName",
                                                                     role_type_name)("uuid", uuid);
}

bool Secret::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load secret, details: %s.\n", [&] {
    // lastHours, note and tag are optional; id, key, name, source and status are required.
    extract_or_throw(obj)("id", id)("key", key)("lastHours", last_hours, FG_NOTHROW)("name", name)(
        "note", note, FG_NOTHROW)("source", source)("status", status)("tag", tag, FG_NOTHROW);
  });
}

void Secret::operator>>(Object& obj) const {
  insert(obj)("id", id)("key", key)("lastHours", last_hours | skip_if(last_hours == 0))(
      "name", name)("note", note | skip_empty)("source", source)("status", status)(
      "tag", tag | skip_empty);
}

}  // namespace cnware

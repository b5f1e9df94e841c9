/*
 * Parses and serialises Stor_Info the same way as Login_Info. id and password are optional, and
 * the raw password value is decoded with load_secret only after the required keys have parsed.
 */
#include "module/common/stor_info.h"

#include "host/log.h"
#include "module/json_binding/json_binding.h"

namespace cnware {

bool Stor_Info::operator<<(const json_spirit::Object& obj) {
  const json_spirit::Value* secret = nullptr;
  try {
    json_spirit::extract_or_throw(obj)("id", id, json_spirit::FG_NOTHROW)("storage_uuid", uuid)(
        "name", name)("type", type)("host_uuid", host_uuid)("username", username)(
        "password", secret, json_spirit::FG_NOTHROW)("extended_attrs", extended_attrs);
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to parse stor info: %s\n", e.what());
    return false;
  }
  // With no password key, password keeps its previous content.
  return !secret || load_secret(*secret, password);
}

void Stor_Info::operator>>(json_spirit::Object& obj) const {
  json_spirit::insert(obj)("id", id)("storage_uuid", uuid)("name", name)("type", type)(
      "host_uuid", host_uuid)("username", username)("password", json_spirit::Value(password))(
      "extended_attrs", extended_attrs);
}

}  // namespace cnware

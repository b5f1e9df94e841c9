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
  if (secret) {
    if (secret->type() == json_spirit::str_type) {
      password = json_spirit::Secure_String(secret->get_str());
    } else if (secret->type() == json_spirit::secure_str_type) {
      password = secret->get_secure_str();
    } else {
      VLOG_ERROR("Invalid secret value type: %d.\n", static_cast<int>(secret->type()));
      return false;
    }
  }
  return true;
}

void Stor_Info::operator>>(json_spirit::Object& obj) const {
  json_spirit::insert(obj)("id", id)("storage_uuid", uuid)("name", name)("type", type)(
      "host_uuid", host_uuid)("username", username)("password", json_spirit::Value(password))(
      "extended_attrs", extended_attrs);
}

}  // namespace cnware

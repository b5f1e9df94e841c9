/*
 * Parses and serialises Login_Info with the json binding helpers. The port is read as a 64-bit
 * value and range-checked before narrowing. The password is captured as a raw value and decoded
 * with load_secret only after every other key has parsed.
 */
#include "module/common/login_info.h"

#include "host/log.h"
#include "module/json_binding/json_binding.h"

#include <stdexcept>

namespace cnware {

bool Login_Info::operator<<(const json_spirit::Object& obj) {
  const json_spirit::Value* secret = nullptr;
  try {
    uint64_t p = 0;
    // FG_NOTHROW lets the password key be missing, in which case secret stays null.
    json_spirit::extract_or_throw(obj)("host", host)("port", p)("ssl", ssl)("username", username)(
        "password", secret, json_spirit::FG_NOTHROW);
    // A port that does not fit would silently reach another service.
    if (p == 0 || p > 65535)
      throw std::out_of_range("port " + std::to_string(p) + " is out of range");
    port = static_cast<uint16_t>(p);
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to parse login info: %s\n", e.what());
    return false;
  }
  // With no password key, password keeps its previous content; otherwise the result of load_secret
  // decides.
  return !secret || load_secret(*secret, password);
}

void Login_Info::operator>>(json_spirit::Object& obj) const {
  json_spirit::insert(obj)("host", host)("port", port)("ssl", ssl)("username", username)(
      "password", json_spirit::Value(password));
}

}  // namespace cnware

// Login_Info: how to reach one CNware management node (address, TLS flag and
// credentials). A record: loads from and dumps to a JSON object; the password
// is a secure string and is never logged. Plain data, not synchronised.
#pragma once

#include "json/json_spirit.h"

#include <cstdint>
#include <string>

namespace cnware {

struct Login_Info {
  std::string host;
  uint16_t port = 0;
  bool ssl = false;
  std::string username;
  json_spirit::Secure_String password;

  // "host", "port", "ssl", "username" required; "password" optional, a string
  // or a secure string. False (logged) on a missing key, a value of another
  // kind, a port outside 1..65535 or a password of another kind.
  bool operator<<(const json_spirit::Object& obj);
  // Writes every key; the password as a secure string.
  void operator>>(json_spirit::Object& obj) const;
};

}  // namespace cnware

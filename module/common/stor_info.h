// Stor_Info: one Ceph storage connection of a CNware platform record, as the
// agent serves it: the key (password) reaches the servant through it. A
// record: loads from and dumps to a JSON object; plain data, not synchronised.
#pragma once

#include "json/json_spirit.h"

#include <cstdint>
#include <string>

namespace cnware {

struct Stor_Info {
  int64_t id = 0;
  std::string uuid;  // "storage_uuid": the CNware storage store id
  std::string name;
  std::string type;       // "RBD", ...
  std::string host_uuid;  // the platform record it belongs to
  std::string username;
  json_spirit::Secure_String password;  // as received (encrypted) until decrypted
  json_spirit::Object extended_attrs;   // further Ceph configuration

  // "id" and "password" optional (a string or a secure string), the rest
  // required. False (logged) otherwise.
  bool operator<<(const json_spirit::Object& obj);
  // Writes all eight keys; the password as a secure string.
  void operator>>(json_spirit::Object& obj) const;
};

}  // namespace cnware

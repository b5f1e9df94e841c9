// Platform_Store: the CNware platform records the agent keeps, in
// "platforms/platforms.json" of its state directory (mode 0600, replaced
// atomically on every change). A record holds the CNware connection ("uuid",
// "name", "host", "port", "ssl", "username", "password") and its Ceph storage
// records ("storages": "storage_uuid", "name", "type", "username",
// "password", "extended_attrs"). Passwords are kept as received: encrypted
// for the agent's RSA key (base64 of RSA-OAEP/SHA-256). Thread-safe.
#pragma once

#include "json/value.h"

#include <functional>
#include <mutex>
#include <string>

namespace corvanta {

class Platform_Store {
 public:
  // Loads the records of file (none when it does not exist yet).
  bool open(const std::string& file, std::string& error);

  // Validates params and stores a new record with a fresh uuid. check_secret
  // tells whether an encrypted password decrypts with the agent's key. On
  // failure returns false with a message for the user.
  template <typename Check>
  bool add(const json_spirit::Object& params, Check check_secret, json_spirit::Object& added,
           std::string& error) {
    return add_i(
        params, [&](const std::string& s) { return check_secret(s); }, added, error);
  }
  // Records without passwords, in name order.
  json_spirit::Array list() const;
  // Removes by uuid or name; false when there is none.
  bool remove(const std::string& key, json_spirit::Object& removed, std::string& error);
  // The record of that uuid (or name), passwords included.
  bool find(const std::string& key, json_spirit::Object& record) const;

 private:
  bool add_i(const json_spirit::Object& params,
             const std::function<bool(const std::string&)>& check_secret,
             json_spirit::Object& added, std::string& error);
  bool save(const json_spirit::Array& records, std::string& error);
  const json_spirit::Object* find_i(const std::string& key) const;

  mutable std::mutex mutex_;
  std::string file_;
  json_spirit::Array records_;
};

// A random version 4 UUID in lower-case text.
std::string make_uuid();

}  // namespace corvanta

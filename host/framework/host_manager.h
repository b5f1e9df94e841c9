// Host_Manager: the agent's identity: access keys and the RSA key pair.
//
// The key pair lives in the component's state directory, "keys/agent.key"
// (private, mode 0600, directory 0700) and "keys/agent.pub". ensure_rsa_key()
// makes it when missing (the agent does so on its first start); rsa_prvkey()
// reads the private key on first use and keeps it in memory. Access keys and
// on_backupd come from the agent's configuration. Thread-safe.
#pragma once

#include "json/value.h"

#include <mutex>
#include <string>

namespace corvanta {

class Host_Manager {
 public:
  static Host_Manager* instance();

  const std::string& access_key() const { return access_key_; }
  const std::string& node_access_key() const { return node_access_key_; }
  bool on_backupd() const { return on_backupd_; }
  void set_access_key(const std::string& key) { access_key_ = key; }
  void set_node_access_key(const std::string& key) { node_access_key_ = key; }
  void set_on_backupd(bool on) { on_backupd_ = on; }

  // The private key (PEM); empty when it cannot be read (logged once per try).
  json_spirit::Secure_String rsa_prvkey();
  // The public key (PEM); false when there is no key pair.
  bool rsa_pubkey(std::string& pem);
  // Makes the key pair when it does not exist yet; true when it exists after.
  bool ensure_rsa_key(int bits = 3072);

  static std::string private_key_path();
  static std::string public_key_path();
  // Forgets the cached key (tests switch roots).
  void reset();

 private:
  Host_Manager() = default;
  std::mutex mutex_;
  json_spirit::Secure_String prvkey_;
  std::string access_key_, node_access_key_;
  bool on_backupd_ = false;
};

}  // namespace corvanta

/*
 * Keeps the agent's RSA key pair on disk and caches the private key in memory under a mutex.
 * ensure_rsa_key() creates or checks the pair, rsa_prvkey() loads the private key lazily, and
 * rsa_pubkey() reads the public file or derives the key from the private one.
 */
#include "host/framework/host_manager.h"

#include "host/framework/file_util.h"
#include "host/framework/path_conf.h"
#include "host/framework/rsa.h"
#include "host/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvanta {

Host_Manager* Host_Manager::instance() {
  static Host_Manager* manager = new Host_Manager;  // lives as long as the process
  return manager;
}

std::string Host_Manager::private_key_path() {
  return Path_Conf("keys", false, "agent.key", 0700).str();
}

std::string Host_Manager::public_key_path() {
  return Path_Conf("keys", false, "agent.pub", 0700).str();
}

void Host_Manager::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  prvkey_.clear();
}

json_spirit::Secure_String Host_Manager::rsa_prvkey() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed read is not cached, so each later call tries and logs again.
  if (prvkey_.empty()) {
    std::string text;
    std::string path = private_key_path();
    if (!read_all(path, text, false)) {
      VLOG_ERROR("Failed to read the agent's RSA private key '%s', errno=%d, %m\n", path.c_str(),
                 errno);
      return json_spirit::Secure_String();
    }
    prvkey_.assign(text.data(), text.size());
    // The plain string's bytes are zeroed once they are copied into the Secure_String.
    std::fill(text.begin(), text.end(), '\0');
  }
  return prvkey_;
}

bool Host_Manager::rsa_pubkey(std::string& pem) {
  // An empty public file counts as missing, and the key is derived from the private one.
  if (read_all(public_key_path(), pem, false) && !pem.empty()) return true;
  json_spirit::Secure_String key = rsa_prvkey();
  return !key.empty() && rsa_public_from_private(key.view(), pem);
}

bool Host_Manager::ensure_rsa_key(int bits) {
  Path_Conf dir("keys", true, "", 0700);
  if (!dir.ok()) return false;
  std::string prv = private_key_path();
  if (access(prv.c_str(), F_OK) == 0) {
    struct stat st;
    // Any group or other bit, as in 0644, triggers the warning and a chmod to 0600; the chmod's
    // result is not checked.
    if (stat(prv.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      VLOG_WARNING("Private key '%s' was readable by others; mode set to 0600\n", prv.c_str());
      (void)chmod(prv.c_str(), 0600);
    }
    return !rsa_prvkey().empty();
  }
  json_spirit::Secure_String private_pem;
  std::string public_pem, error;
  if (!rsa_generate_key_pair(bits, private_pem, public_pem, &error)) {
    VLOG_ERROR("Failed to make the agent's RSA key pair: %s\n", error.c_str());
    return false;
  }
  // The private key is written first; if the public write then fails, a later call finds the
  // private key and keeps it, and rsa_pubkey derives the public key from it.
  if (!write_file_atomic(prv, private_pem.view(), 0600) ||
      !write_file_atomic(public_key_path(), public_pem, 0644))
    return false;
  VLOG_INFO("Made the agent's RSA key pair in '%s'\n", dir.dir().c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  prvkey_ = private_pem;
  return true;
}

}  // namespace corvanta

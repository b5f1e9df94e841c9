/*
 * Fetches platform records from the host with a "cnware.query" JSON-RPC call, loads them into
 * Login_Info or Stor_Info, and decrypts their passwords in place with the host manager's RSA
 * private key. Reads the DMI files to tell whether this machine is a CNware machine and to get its
 * product uuid. Also prepares a servant with the module's configuration path and an optional
 * library path. Each function returns a bool and logs its own parse or read failures.
 */
#include "module/common/utils.h"

#include "host/framework/file_util.h"
#include "host/framework/global_json_rpc.h"
#include "host/framework/host_manager.h"
#include "host/framework/path_conf.h"
#include "host/framework/rsa.h"
#include "host/log.h"
#include "module/json_binding/json_binding.h"
#include "module/velo/check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace cnware {

using json_spirit::Object;
using json_spirit::Secure_String;
using json_spirit::Value;

const char* const DMI_PRODUCT_NAME = "/sys/class/dmi/id/product_name";
const char* const DMI_PRODUCT_UUID = "/sys/class/dmi/id/product_uuid";
const char* const CNWARE_PRODUCT_PREFIX = "Winhong CNwareKv";

bool decrypt_secret(const Secure_String& key, Secure_String& text) {
  corvanta::RSA_Decoder decoder(text.data(), text.size(), key.data(), key.size(), true, 1);
  if (!decoder) {
    VLOG_ERROR("Failed to decrypt secret: %s.\n", decoder.error().c_str());
    return false;
  }
  // text is replaced only after the decoder reports success, so a failure leaves the ciphertext as
  // it was.
  text.assign(decoder.get(), decoder.length());
  return true;
}

bool decrypt_password(Secure_String& password) {
  if (password.empty()) {
    VLOG_ERROR("Failed to decrypt secret: the password is empty.\n");
    return false;
  }
  // The private key is fetched from the host manager singleton on every call.
  Secure_String key = corvanta::Host_Manager::instance()->rsa_prvkey();
  return decrypt_secret(key, password);
}

bool get_login_info(const std::string& uuid, Login_Info& login) {
  Object params;
  params.set("uuid", uuid);
  params.set("type", "host");
  Value result;
  if (!corvanta::global_json_rpc("cnware.query", Value(std::move(params)), -1, result, nullptr, -1))
    return false;
  // The reply must be a JSON object before it is loaded; any other kind fails with a message.
  if (!VELO_CHECK_MSG(result.type() == json_spirit::obj_type, "result is not object!"))
    return false;
  if (!(login << result.get_obj())) {
    VLOG_ERROR("Failed to load CNWare login info.\n");
    return false;
  }
  // Decryption is required here: a record without a password, or with an empty one, fails even
  // though it loaded.
  return decrypt_password(login.password);
}

bool get_stor_infos(const std::string& uuid, const std::string& storage_type,
                    std::vector<Stor_Info>& list) {
  Object params;
  params.set("uuid", uuid);
  params.set("type", "storage");
  params.set("storage_type", storage_type);
  Value result;
  if (!corvanta::global_json_rpc("cnware.query", Value(std::move(params)), -1, result, nullptr, -1))
    return false;
  if (!VELO_CHECK_MSG(result.type() == json_spirit::obj_type, "result is not object!"))
    return false;
  try {
    const json_spirit::Array& rows =
        json_spirit::object_get_array_or_throw(result.get_obj(), "rows");
    for (const Object& row : rows | json_spirit::get_obj) {
      Stor_Info info;
      // Unlike login info, an empty storage password is accepted and left as is. A load or decrypt
      // failure throws, so the catch below logs once, and rows appended earlier stay in list.
      if (!(info << row) || (!info.password.empty() && !decrypt_password(info.password)))
        throw std::runtime_error("failed to load CNware storage infos");
      list.push_back(std::move(info));
    }
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to get storage infos, details: %s.\n", e.what());
    return false;
  }
  return true;
}

bool is_agent_vm(bool& flag) {
  std::string name;
  if (!corvanta::read_all(DMI_PRODUCT_NAME, name, true)) {
    VLOG_ERROR("Failed to read '%s', errno=%d, %m\n", DMI_PRODUCT_NAME, errno);
    return false;
  }
  // Compares only the prefix length, so a product name shorter than the prefix gives false.
  flag = name.compare(0, strlen(CNWARE_PRODUCT_PREFIX), CNWARE_PRODUCT_PREFIX) == 0;
  return true;
}

bool get_product_uuid(std::string& id, bool lower) {
  if (!corvanta::read_line(DMI_PRODUCT_UUID, id, true)) {
    VLOG_ERROR("Failed to read '%s', errno=%d, %m\n", DMI_PRODUCT_UUID, errno);
    return false;
  }
  // Each byte passes through unsigned char so that tolower never receives a negative value.
  if (lower)
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return true;
}

std::string servant_conf_path() {
  return corvanta::Path_Conf("/etc/opt/nexaris/corvanta/$COMPONENT/servant", "cnware", false,
                             "svc.conf", 0750)
      .str();
}

bool init_servant(corvanta::Servant& servant, const std::string& name, const std::string& lib_dir,
                  const corvanta::Log_Msg_Callback& callback) {
  servant.reset("starter", servant_conf_path(), nullptr, nullptr, name);
  servant.set_log_msg_callback(callback);
  if (!lib_dir.empty() && !corvanta::prepend_process_options_env(servant.get_process_options(),
                                                                 "LD_LIBRARY_PATH", lib_dir)) {
    // errno is saved before logging because the log call may change it.
    int err = errno;
    VLOG_ERROR("Failed to prepend '%s' to CNware env, errno=%d, %m.\n", lib_dir.c_str(), err);
    return false;
  }
  return true;
}

}  // namespace cnware

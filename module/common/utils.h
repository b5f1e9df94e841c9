// Host helpers of the module: platform records fetched from the agent
// ("cnware.query") with their passwords decrypted by the agent's RSA key,
// facts about the machine the agent runs on (DMI), and the preparation of a
// servant process. Each function returns false after logging its failure (a
// failed host request was logged by the host); nothing throws. Thread-safe,
// except that one servant is prepared by one thread.
#pragma once

#include "host/framework/servant.h"
#include "json/json_spirit.h"
#include "module/common/login_info.h"
#include "module/common/stor_info.h"

#include <string>
#include <vector>

namespace cnware {

// DMI files of the running machine (under CORVANTA_ROOT when set).
extern const char* const DMI_PRODUCT_NAME;
extern const char* const DMI_PRODUCT_UUID;
// A CNware machine's DMI product name begins with this.
extern const char* const CNWARE_PRODUCT_PREFIX;

// Decrypts text in place with the RSA private key (PEM); unchanged on failure.
bool decrypt_secret(const json_spirit::Secure_String& key, json_spirit::Secure_String& text);
// Decrypts in place with the agent's key; false for an empty password.
bool decrypt_password(json_spirit::Secure_String& password);

// The CNware connection of the platform record uuid, password decrypted.
bool get_login_info(const std::string& uuid, Login_Info& login);
// Appends the platform's storage records of storage_type, passwords
// decrypted; records appended before a failing one stay in list.
bool get_stor_infos(const std::string& uuid, const std::string& storage_type,
                    std::vector<Stor_Info>& list);

// flag = whether this machine is a CNware machine; false when the DMI
// product name cannot be read.
bool is_agent_vm(bool& flag);
// The DMI product uuid (first line), lower-cased when asked.
bool get_product_uuid(std::string& id, bool lower);

// Servant configuration: "/etc/opt/nexaris/corvanta/$COMPONENT/servant/cnware/svc.conf".
std::string servant_conf_path();

// Resets the servant with the starter "starter", the servant configuration
// and name, gives it the job's log callback and, when lib_dir is not empty,
// puts lib_dir in front of its LD_LIBRARY_PATH. True on success.
bool init_servant(corvanta::Servant& servant, const std::string& name, const std::string& lib_dir,
                  const corvanta::Log_Msg_Callback& callback);

}  // namespace cnware

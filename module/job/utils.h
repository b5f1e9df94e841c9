// Job-side host helpers: preparing a servant process for one machine task.
#pragma once

#include "host/framework/servant.h"

#include <string>

namespace cnware {

// Servant configuration: "/etc/opt/nexaris/corvanta/$COMPONENT/servant/cnware/svc.conf".
std::string servant_conf_path();

// Resets the servant with the starter "starter", the servant configuration
// and name, gives it the job's log callback and, when lib_dir is not empty,
// puts lib_dir in front of its LD_LIBRARY_PATH. True on success.
bool init_servant(corvanta::Servant& servant, const std::string& name, const std::string& lib_dir,
                  const corvanta::Log_Msg_Callback& callback);

}  // namespace cnware

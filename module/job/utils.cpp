#include "module/job/utils.h"

#include "host/framework/file_util.h"
#include "host/framework/path_conf.h"
#include "host/log.h"

#include <cerrno>

namespace cnware {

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
    int err = errno;
    VLOG_ERROR("Failed to prepend '%s' to CNware env, errno=%d, %m.\n", lib_dir.c_str(), err);
    return false;
  }
  return true;
}

}  // namespace cnware

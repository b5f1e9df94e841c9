/*
 * Holds the settings a job gives one servant before it is started, and maps a servant name to its
 * log file path.
 */
#include "host/framework/servant.h"

#include "host/framework/path_conf.h"

namespace corvanta {

void Servant::reset(const char* starter, const std::string& conf, const char* arg1,
                    const char* arg2, const std::string& name) {
  starter_ = starter ? starter : "";
  conf_ = conf;
  name_ = name;
  args_.clear();
  if (arg1) args_.push_back(arg1);
  if (arg2) args_.push_back(arg2);
  // Options are reset wholly, so nothing from an earlier task's servant carries over; only the
  // program is preset.
  options_ = Process_Options();
  options_.program = starter_;
}

std::string servant_log_path(const std::string& name, bool create) {
  std::string file;
  // Only the first 200 bytes count; for example "a b/c" becomes "a_b_c".
  for (char c : name.substr(0, 200)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '@' || c == '-';
    file += plain ? c : '_';
  }
  if (file.empty() || file.find_first_not_of('.') == std::string::npos) file = "servant";
  return Path_Conf("log/servant", create, file + ".log", 0750).str();
}

}  // namespace corvanta

// Servant: how the host starts a servant process for one task. The job side
// prepares it (reset, log callback, environment) and the servant task
// scheduler starts it. Not thread-safe: one job thread prepares one servant.
#pragma once

#include "host/framework/file_util.h"

#include <functional>
#include <string>
#include <vector>

namespace corvanta {

// Receives the servant's log lines (priority, text) for the job's log.
using Log_Msg_Callback = std::function<void(int priority, const std::string& text)>;

class Servant {
 public:
  // starter: the program that starts servants ("starter" = corvanta-servant);
  // conf: its service configuration file; arg1/arg2: optional extra
  // arguments; name: the servant's name in logs and process lists.
  void reset(const char* starter, const std::string& conf, const char* arg1, const char* arg2,
             const std::string& name);
  void set_log_msg_callback(Log_Msg_Callback callback) { log_callback_ = std::move(callback); }
  const Log_Msg_Callback& log_msg_callback() const { return log_callback_; }
  Process_Options& get_process_options() { return options_; }
  const Process_Options& get_process_options() const { return options_; }

  const std::string& starter() const { return starter_; }
  const std::string& conf() const { return conf_; }
  const std::string& name() const { return name_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::string starter_, conf_, name_;
  std::vector<std::string> args_;
  Process_Options options_;
  Log_Msg_Callback log_callback_;
};

// The log file of the servant of that name: "log/servant/<name>.log" under
// the state directory, the name with every byte outside [A-Za-z0-9._@-]
// replaced by '_' and cut to 200 bytes ("servant" when nothing is left).
// With create the directories are made (mode 0750). Thread-safe.
std::string servant_log_path(const std::string& name, bool create);

}  // namespace corvanta

// Process-wide logging over ACE.
//
// Every thread's ACE_Log_Msg forwards to one custom backend installed here,
// so messages from threads not started by ACE arrive too. Output goes to
// stderr, or to the file named by CORVANTA_LOG_FILE; the threshold comes from
// CORVANTA_LOG_LEVEL (debug, info, warning, error; default info). Sinks added
// with log_add_sink() see every message whatever the threshold (tests use
// them to check what was logged). Thread-safe.
#pragma once

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>

#include <functional>
#include <string>

namespace corvanta {

// Installs the backend once; safe to call from any thread, any number of times.
void log_init();
// Sets the lowest priority written to the output (sinks still see all).
void log_set_threshold(ACE_Log_Priority priority);
// Writes to this file (appending) instead of stderr; empty path = stderr.
bool log_set_file(const std::string& path);
// A sink receives (priority, formatted text). Returns an id for log_remove_sink.
using Log_Sink = std::function<void(ACE_Log_Priority, const std::string&)>;
int log_add_sink(Log_Sink sink);
void log_remove_sink(int id);
// Name of a priority: "DEBUG", "INFO", ...
const char* log_priority_name(ACE_Log_Priority priority);

}  // namespace corvanta

// VLOG(LM_ERROR, "Failed to open '%s', errno=%d\n", path, err): formats with
// ACE's directives (%s %d %u %Q %B %m %N %l %? ...). Arguments are not type
// checked: %Q takes a 64-bit unsigned, %d an int.
#define VLOG(prio, fmt, ...)                                                  \
  do {                                                                        \
    ::corvanta::log_init();                                                   \
    ACE_Log_Msg* vlog_msg_ = ACE_Log_Msg::instance();                         \
    if (vlog_msg_->log_priority_enabled(prio)) {                              \
      int const vlog_err_ = ACE_Log_Msg::last_error_adapter();                \
      vlog_msg_->conditional_set(__FILE__, __LINE__, 0, vlog_err_);           \
      vlog_msg_->log(prio, ACE_TEXT("%N:%l: ") ACE_TEXT(fmt), ##__VA_ARGS__); \
    }                                                                         \
  } while (0)

#define VLOG_DEBUG(fmt, ...) VLOG(LM_DEBUG, fmt, ##__VA_ARGS__)
#define VLOG_INFO(fmt, ...) VLOG(LM_INFO, fmt, ##__VA_ARGS__)
#define VLOG_WARNING(fmt, ...) VLOG(LM_WARNING, fmt, ##__VA_ARGS__)
#define VLOG_ERROR(fmt, ...) VLOG(LM_ERROR, fmt, ##__VA_ARGS__)
#define VLOG_EMERGENCY(fmt, ...) VLOG(LM_EMERGENCY, fmt, ##__VA_ARGS__)

/*
 * Routes every ACE log message through one process-wide backend. log_init installs the backend
 * once and switches ACE to custom output for all threads. Each record is then handed to every
 * registered sink and, when it is at or above the threshold, timestamped and written to the log
 * file or to stderr. The threshold, the file and the sink map live in the backend and are guarded
 * by its mutex. The setters call log_init first, so the backend is installed before they change
 * it.
 */
#include "host/log.h"

#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace corvanta {
namespace {

class Log_Backend : public ACE_Log_Msg_Backend {
 public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }

  // Sinks run under the backend mutex for every record, before the threshold check, so they also
  // see messages below the threshold. A sink must not log itself, because this lock is held while
  // it runs.
  ssize_t log(ACE_Log_Record& record) override {
    auto prio = static_cast<ACE_Log_Priority>(record.type());
    std::string text(record.msg_data());
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sinks_) s.second(prio, text);
    if (prio >= threshold_) {
      FILE* out = file_ ? file_ : stderr;
      char stamp[32];
      time_t now = record.time_stamp().sec();
      struct tm tmv;
      localtime_r(&now, &tmv);
      strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
      fprintf(out, "%s %-9s %s", stamp, log_priority_name(prio), text.c_str());
      // A newline is added only when the text lacks one, so VLOG messages that end in "\n" are not
      // doubled.
      if (text.empty() || text.back() != '\n') fputc('\n', out);
      fflush(out);
    }
    return static_cast<ssize_t>(text.size());
  }

  std::mutex mutex_;
  std::map<int, Log_Sink> sinks_;
  int next_sink_ = 1;
  ACE_Log_Priority threshold_ = LM_INFO;
  FILE* file_ = nullptr;
};

Log_Backend& backend() {
  static Log_Backend* b = new Log_Backend;  // never destroyed: threads may log at exit
  return *b;
}

std::once_flag init_once;

// Matching ignores case, so "DEBUG" gives LM_DEBUG. An unset or unknown value, such as "trace",
// falls back to LM_INFO.
ACE_Log_Priority parse_level(const char* s) {
  if (!s) return LM_INFO;
  if (!strcasecmp(s, "debug")) return LM_DEBUG;
  if (!strcasecmp(s, "warning")) return LM_WARNING;
  if (!strcasecmp(s, "error")) return LM_ERROR;
  return LM_INFO;
}

// Opens a log file for appending; a new one is readable by its owner only
// (messages may name hosts, users and paths).
FILE* open_log_file(const char* path) {
  // O_CLOEXEC keeps the log descriptor out of child processes. Mode 0600 applies only when the
  // file is created here, not to an existing file.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "a");
  // When fdopen fails, the descriptor is still ours, so it is closed here instead of leaking.
  if (!f) ::close(fd);
  return f;
}

}  // namespace

void log_init() {
  std::call_once(init_once, [] {
    Log_Backend& b = backend();
    b.threshold_ = parse_level(getenv("CORVANTA_LOG_LEVEL"));
    if (const char* f = getenv("CORVANTA_LOG_FILE")) {
      // An empty CORVANTA_LOG_FILE means stderr. A file that cannot be opened also leaves file_
      // null, so output falls back to stderr.
      if (*f) b.file_ = open_log_file(f);
    }
    ACE_Log_Msg::msg_backend(&b);
    ACE_Log_Msg* m = ACE_Log_Msg::instance();
    // The flags are process-wide: every thread's messages go to the backend.
    m->clr_flags(ACE_Log_Msg::STDERR | ACE_Log_Msg::OSTREAM | ACE_Log_Msg::SYSLOG |
                 ACE_Log_Msg::VERBOSE | ACE_Log_Msg::VERBOSE_LITE);
    m->set_flags(ACE_Log_Msg::CUSTOM);
    // Every priority is enabled at process level, so ACE passes all records on and the only
    // filtering is the backend's threshold.
    m->priority_mask(LM_SHUTDOWN | LM_TRACE | LM_DEBUG | LM_INFO | LM_NOTICE | LM_WARNING |
                         LM_STARTUP | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                     ACE_Log_Msg::PROCESS);
  });
}

void log_set_threshold(ACE_Log_Priority priority) {
  log_init();
  std::lock_guard<std::mutex> lock(backend().mutex_);
  backend().threshold_ = priority;
}

bool log_set_file(const std::string& path) {
  log_init();
  FILE* f = nullptr;
  if (!path.empty()) {
    f = open_log_file(path.c_str());
    // When the new file cannot be opened, the current output is kept unchanged.
    if (!f) return false;
  }
  std::lock_guard<std::mutex> lock(backend().mutex_);
  // The old file is closed only after the new one has opened. This happens under the lock, so no
  // record is written to a closed stream.
  if (backend().file_) fclose(backend().file_);
  backend().file_ = f;
  return true;
}

int log_add_sink(Log_Sink sink) {
  log_init();
  std::lock_guard<std::mutex> lock(backend().mutex_);
  // Ids start at 1 and are never reused, so removing a stale id cannot remove a later sink.
  int id = backend().next_sink_++;
  backend().sinks_[id] = std::move(sink);
  return id;
}

void log_remove_sink(int id) {
  std::lock_guard<std::mutex> lock(backend().mutex_);
  backend().sinks_.erase(id);
}

// Priorities not listed here, such as LM_SHUTDOWN and LM_STARTUP, print as "LOG".
const char* log_priority_name(ACE_Log_Priority priority) {
  switch (priority) {
    case LM_TRACE:
      return "TRACE";
    case LM_DEBUG:
      return "DEBUG";
    case LM_INFO:
      return "INFO";
    case LM_NOTICE:
      return "NOTICE";
    case LM_WARNING:
      return "WARNING";
    case LM_ERROR:
      return "ERROR";
    case LM_CRITICAL:
      return "CRITICAL";
    case LM_ALERT:
      return "ALERT";
    case LM_EMERGENCY:
      return "EMERGENCY";
    default:
      return "LOG";
  }
}

}  // namespace corvanta

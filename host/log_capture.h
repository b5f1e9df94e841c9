// Log_Capture: collects every log message while it lives (for tests).
// Thread-safe.
#pragma once

#include "host/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace corvanta {

// The constructor registers a sink and the destructor removes it. Copying and assignment are
// deleted because the sink captures this.
class Log_Capture {
 public:
  Log_Capture() {
    id_ = log_add_sink([this](ACE_Log_Priority p, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      // This runs while the backend holds its own lock. Only then is this object's mutex taken, so
      // the lock order is always backend first.
      lines_.push_back({p, text});
    });
  }
  ~Log_Capture() { log_remove_sink(id_); }
  Log_Capture(const Log_Capture&) = delete;
  Log_Capture& operator=(const Log_Capture&) = delete;

  struct Line {
    ACE_Log_Priority priority;
    std::string text;
  };
  // Returns a copy, so callers can inspect the lines without holding the lock while more messages
  // arrive.
  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // True when some message contains needle (at the given priority, if any).
  bool contains(const std::string& needle, int priority = -1) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : lines_)
      if ((priority < 0 || l.priority == priority) && l.text.find(needle) != std::string::npos)
        return true;
    return false;
  }
  // Counts messages that contain needle, not occurrences within them, at any priority.
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (auto& l : lines_)
      if (l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    // Texts are joined as received, with no separator; VLOG messages usually end in their own
    // newline.
    for (auto& l : lines_) s += l.text;
    return s;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  int id_ = 0;
};

}  // namespace corvanta

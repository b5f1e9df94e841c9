// Stopwatch: calls its function with the elapsed whole seconds when it goes
// out of scope (used to log how long a step took). Not thread-safe.
#pragma once

#include <ctime>
#include <functional>
#include <utility>

namespace velo {

class Stopwatch {
 public:
  using Function = std::function<void(time_t seconds)>;

  Stopwatch() = default;
  Stopwatch(Function fn, time_t start) : fn_(std::move(fn)), start_(start) {}
  Stopwatch(Stopwatch&& o) noexcept : fn_(std::move(o.fn_)), start_(o.start_) { o.start_ = 0; }
  Stopwatch& operator=(Stopwatch&& o) noexcept {
    if (this != &o) {
      fire();
      fn_ = std::move(o.fn_);
      start_ = o.start_;
      o.start_ = 0;
    }
    return *this;
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;
  ~Stopwatch() { fire(); }

  time_t start() const { return start_; }

 private:
  void fire() {
    if (start_ && fn_) fn_(time(nullptr) - start_);
    start_ = 0;
  }
  Function fn_;
  time_t start_ = 0;
};

// A stopwatch that starts now.
inline Stopwatch make_stopwatch(Stopwatch::Function fn) {
  return Stopwatch(std::move(fn), time(nullptr));
}

}  // namespace velo

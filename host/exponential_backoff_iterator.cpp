/*
 * Turns an attempt number into a delay once per step: the constructor and operator++ call
 * compute(), which stores the delay that operator* then returns.
 */
#include "host/exponential_backoff_iterator.h"

#include <chrono>

namespace corvanta {

// Seeding from the steady clock gives jittered iterators made at different moments different
// draws; cap is clamped because shifting by 64 or more is undefined.
Exponential_Backoff_Iterator::Exponential_Backoff_Iterator(uint64_t slot_seconds,
                                                           uint64_t retry_limit, unsigned cap,
                                                           bool jitter)
    : slot_(slot_seconds),
      limit_(retry_limit),
      cap_(cap > 63 ? 63 : cap),
      jitter_(jitter),
      rng_(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count())) {
  compute();
}

Exponential_Backoff_Iterator& Exponential_Backoff_Iterator::operator++() {
  if (attempt_ < limit_) {
    ++attempt_;
    compute();
  }
  return *this;
}

void Exponential_Backoff_Iterator::compute() {
  if (attempt_ >= limit_) {
    delay_ = 0;
    return;
  }
  unsigned exp = attempt_ < cap_ ? static_cast<unsigned>(attempt_) : cap_;
  // With slot 2, attempt 3 and cap 6: exp 3, slots 7, delay 14; with jitter, slots is first drawn
  // from 0 to 7.
  uint64_t slots = (uint64_t(1) << exp) - 1;
  if (jitter_ && slots > 0) slots = std::uniform_int_distribution<uint64_t>(0, slots)(rng_);
  delay_ = slot_ != 0 && slots > UINT64_MAX / slot_ ? UINT64_MAX : slots * slot_;
}

bool Exponential_Backoff_Iterator::operator==(const Exponential_Backoff_Iterator& o) const {
  if (ended() || o.ended()) return ended() && o.ended();
  return attempt_ == o.attempt_ && slot_ == o.slot_ && limit_ == o.limit_ && cap_ == o.cap_ &&
         jitter_ == o.jitter_;
}

}  // namespace corvanta

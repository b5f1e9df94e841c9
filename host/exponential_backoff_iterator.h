// Exponential_Backoff_Iterator: the delays of a truncated binary exponential
// back-off, as an input iterator.
//
// Delay k (k = 0, 1, ...) is slot * (2^min(k, cap) - 1) seconds: 0, 1, 3, 7,
// 15, ... slots, so the first try happens at once. With jitter each delay is
// instead drawn uniformly from [0, that value]. The sequence ends after
// retry_limit delays; an iterator that has ended compares equal to the
// default-built one. Delays saturate at UINT64_MAX instead of wrapping; cap is
// clamped to 63. Not synchronised; one iterator per waiting thread.
//
//   for (Exponential_Backoff_Iterator it(1, 10, 6, false), end; it != end; ++it)
//     try_again_after(*it);
#pragma once

#include <cstdint>
#include <random>

namespace corvanta {

class Exponential_Backoff_Iterator {
 public:
  // The end of every sequence.
  Exponential_Backoff_Iterator() = default;
  Exponential_Backoff_Iterator(uint64_t slot_seconds, uint64_t retry_limit, unsigned cap,
                               bool jitter);

  // The current delay in seconds.
  uint64_t operator*() const { return delay_; }
  Exponential_Backoff_Iterator& operator++();
  // Number of delays handed out before the current one.
  uint64_t attempt() const { return attempt_; }
  bool ended() const { return attempt_ >= limit_; }

  // Two iterators are equal when both have ended, or when neither has and they
  // stand at the same attempt of equal sequences.
  bool operator==(const Exponential_Backoff_Iterator& o) const;
  bool operator!=(const Exponential_Backoff_Iterator& o) const { return !(*this == o); }

 private:
  void compute();

  uint64_t slot_ = 0;
  uint64_t limit_ = 0;
  unsigned cap_ = 0;
  bool jitter_ = false;
  uint64_t attempt_ = 0;
  uint64_t delay_ = 0;
  std::minstd_rand rng_;
};

}  // namespace corvanta

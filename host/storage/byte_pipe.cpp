/*
 * One mutex and one condition variable are shared by the producer and the consumer. Every state
 * change notifies all waiters, so push, pop, close and abort wake each other. Spent buffers are
 * kept apart in a free list for reuse.
 */
#include "host/storage/byte_pipe.h"

namespace corvanta {

bool Byte_Pipe::push(std::vector<char>&& seg) {
  std::unique_lock<std::mutex> lock(m_);
  // Abort takes precedence over a free slot: a push after abort returns false and drops the
  // segment.
  cv_.wait(lock, [&] { return q_.size() < max_ || aborted_; });
  if (aborted_) return false;
  q_.push_back(std::move(seg));
  cv_.notify_all();
  return true;
}

bool Byte_Pipe::pop(std::vector<char>& seg, bool& eof) {
  std::unique_lock<std::mutex> lock(m_);
  // After abort, pop returns false with eof false even while segments remain queued. After close,
  // the queue is still drained before eof is reported.
  cv_.wait(lock, [&] { return !q_.empty() || closed_ || aborted_; });
  eof = false;
  if (aborted_) return false;
  if (q_.empty()) {
    eof = true;
    return false;
  }
  seg = std::move(q_.front());
  q_.pop_front();
  cv_.notify_all();
  return true;
}

void Byte_Pipe::close() {
  std::lock_guard<std::mutex> lock(m_);
  closed_ = true;
  cv_.notify_all();
}

void Byte_Pipe::abort() {
  std::lock_guard<std::mutex> lock(m_);
  aborted_ = true;
  cv_.notify_all();
}

bool Byte_Pipe::aborted() {
  std::lock_guard<std::mutex> lock(m_);
  return aborted_;
}

void Byte_Pipe::recycle(std::vector<char>&& seg) {
  std::lock_guard<std::mutex> lock(m_);
  // At most max_+2 spare buffers are kept; any beyond that are freed.
  if (free_.size() < max_ + 2) free_.push_back(std::move(seg));
}

std::vector<char> Byte_Pipe::take_spent() {
  std::vector<char> v;
  std::lock_guard<std::mutex> lock(m_);
  if (!free_.empty()) {
    v = std::move(free_.back());
    free_.pop_back();
  }
  return v;
}

std::vector<char> Byte_Pipe::take_free(size_t size) {
  std::vector<char> v = take_spent();
  // The buffer is only grown. A spent buffer larger than size keeps its length and its old bytes.
  if (v.size() < size) v.resize(size);
  return v;
}

std::vector<char> Byte_Pipe::fresh(size_t cap) {
  std::vector<char> v = take_spent();
  v.clear();
  v.reserve(cap);
  return v;
}

}  // namespace corvanta

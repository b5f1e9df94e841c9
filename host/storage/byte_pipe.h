// Byte_Pipe: a bounded queue of byte segments between a caller and a transfer
// thread (the http(s):// backend streams object bodies through it). push()
// waits while the queue is full, pop() while it is empty; either side may
// abort, which wakes the other, and the producer closes it at the end.
// Spent segments are recycled so buffers are reused. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace corvanta {

class Byte_Pipe {
 public:
  explicit Byte_Pipe(size_t max_segments) : max_(max_segments) {}

  // False when the pipe was aborted (the segment is dropped).
  bool push(std::vector<char>&& seg);
  // False at the end (closed and drained) or when aborted; eof tells which.
  bool pop(std::vector<char>& seg, bool& eof);
  void close();
  void abort();
  bool aborted();
  // Spent segments come back here so buffers are reused.
  void recycle(std::vector<char>&& seg);
  // A spent buffer as it is (no clearing), grown to at least size bytes.
  std::vector<char> take_free(size_t size);
  // An empty buffer with at least cap bytes reserved.
  std::vector<char> fresh(size_t cap);

 private:
  std::vector<char> take_spent();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> q_;
  std::vector<std::vector<char>> free_;
  size_t max_;
  bool closed_ = false, aborted_ = false;
};

}  // namespace corvanta

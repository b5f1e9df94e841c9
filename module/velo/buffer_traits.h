// mmap_buffer: a page-aligned buffer of anonymous private memory that is
// unmapped when freed, moved from or destroyed. A failed mapping leaves
// buff() null; size 0 maps nothing. Not thread-safe.
#pragma once

#include <cstddef>

namespace velo {

class mmap_buffer {
 public:
  mmap_buffer() = default;
  explicit mmap_buffer(size_t size);
  mmap_buffer(mmap_buffer&& o) noexcept : p_(o.p_), size_(o.size_) {
    o.p_ = nullptr;
    o.size_ = 0;
  }
  mmap_buffer& operator=(mmap_buffer&& o) noexcept;
  mmap_buffer(const mmap_buffer&) = delete;
  mmap_buffer& operator=(const mmap_buffer&) = delete;
  ~mmap_buffer() { free(); }

  char* buff() const { return p_; }
  size_t size() const { return size_; }
  void free();

 private:
  char* p_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velo

/*
 * Maps and unmaps the anonymous memory of mmap_buffer; free() resets the object to empty after
 * unmapping.
 */
#include "module/velo/buffer_traits.h"

#include <sys/mman.h>

namespace velo {

mmap_buffer::mmap_buffer(size_t size) {
  if (size == 0) return;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping leaves p_ null and size_ 0, so free() later unmaps nothing.
  if (p == MAP_FAILED) return;
  p_ = static_cast<char*>(p);
  size_ = size;
}

mmap_buffer& mmap_buffer::operator=(mmap_buffer&& o) noexcept {
  if (this != &o) {
    free();
    p_ = o.p_;
    size_ = o.size_;
    o.p_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void mmap_buffer::free() {
  if (p_) munmap(p_, size_);
  p_ = nullptr;
  size_ = 0;
}

}  // namespace velo

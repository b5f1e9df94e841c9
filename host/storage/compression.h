// Compression codecs of stored block images; the methods and their names
// are in host/compression_names.h.
#pragma once

#include "host/compression_names.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanta {

// One compressor/decompressor pair for one thread (keeps zstd contexts).
class Codec {
 public:
  Codec();
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Largest output compress() can produce for n input bytes.
  static size_t bound(int method, size_t n);
  // Compresses src into dst (dst_cap >= bound); returns the size or 0 on failure.
  size_t compress(int method, int level, const void* src, size_t n, void* dst, size_t dst_cap);
  // Decompresses exactly raw_len bytes; false when the input is damaged.
  bool decompress(int method, const void* src, size_t n, void* dst, size_t raw_len);

 private:
  void* cctx_ = nullptr;
  void* dctx_ = nullptr;
};

}  // namespace corvanta

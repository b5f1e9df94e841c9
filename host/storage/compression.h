// Compression methods of stored block images and their names.
//   none 0, auto 1 (picks lz4), lz4 2, zstd 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanta {

enum Compression_Method { COMPR_NONE = 0, COMPR_AUTO = 1, COMPR_LZ4 = 2, COMPR_ZSTD = 3 };

// "none", "auto", "lz4", "zstd" (case-insensitive) to its method; any other
// name gives def.
int compression_name_to_value(const std::string& name, int def);
// The name of a method, "" for an unknown value.
const char* compression_value_to_name(int method);
// File-name suffix of objects written with a method: "" (none), ".lz4"
// (lz4 and auto), ".zst" (zstd); "" for an unknown value. Stable per method.
std::string compression_value_to_suffix(int method);
// The method that is actually applied: auto becomes lz4; -1 when unknown.
int compression_effective(int method);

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

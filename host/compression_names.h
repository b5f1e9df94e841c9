// Compression methods of stored block images and their names (job options
// name them; the storage's codecs apply them).
//   none 0, auto 1 (picks lz4), lz4 2, zstd 3.
// Pure functions: thread-safe.
#pragma once

#include <string>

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

}  // namespace corvanta

/*
 * Maps compression methods to and from their option names and file suffixes; the suffix comes from
 * the effective method, so auto and lz4 objects share ".lz4".
 */
#include "host/compression_names.h"

#include <strings.h>

namespace corvanta {

int compression_name_to_value(const std::string& name, int def) {
  static const struct {
    const char* name;
    int value;
  } names[] = {
      {"none", COMPR_NONE}, {"auto", COMPR_AUTO}, {"lz4", COMPR_LZ4}, {"zstd", COMPR_ZSTD}};
  // A case-insensitive linear scan, so "LZ4" or "Zstd" match too.
  for (auto& n : names)
    if (strcasecmp(name.c_str(), n.name) == 0) return n.value;
  return def;
}

const char* compression_value_to_name(int method) {
  switch (method) {
    case COMPR_NONE:
      return "none";
    case COMPR_AUTO:
      return "auto";
    case COMPR_LZ4:
      return "lz4";
    case COMPR_ZSTD:
      return "zstd";
    default:
      return "";
  }
}

int compression_effective(int method) {
  switch (method) {
    case COMPR_NONE:
      return COMPR_NONE;
    case COMPR_AUTO:
    case COMPR_LZ4:
      return COMPR_LZ4;
    case COMPR_ZSTD:
      return COMPR_ZSTD;
    default:
      return -1;
  }
}

std::string compression_value_to_suffix(int method) {
  // Resolving through compression_effective first sends an unknown value (-1) to the default case,
  // giving "".
  switch (compression_effective(method)) {
    case COMPR_LZ4:
      return ".lz4";
    case COMPR_ZSTD:
      return ".zst";
    default:
      return "";
  }
}

}  // namespace corvanta

// Object paths inside a storage pool.
//
// A path is a '/'-separated relative name; empty components are ignored, so
// "/a//b" and "a/b" name the same object. Refused: an empty path, ".", "..",
// components starting with ".part-" (reserved for objects being written),
// and NUL or backslash characters. A path never leaves its pool.
#pragma once

#include "host/durable_file.h"

#include <string>

namespace corvanta {

// Normalises path into "a/b/c"; false with a reason in error when refused.
bool normalize_object_path(const std::string& path, std::string& out, std::string* error = nullptr);

// Prefix of the temporary name an object has while it is being written.
constexpr const char* OBJECT_PART_PREFIX = DURABLE_PART_PREFIX;

}  // namespace corvanta

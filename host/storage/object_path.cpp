/*
 * Splits a path on '/', drops empty components and rejoins the rest with single slashes. It
 * refuses NUL, backslash, '.', '..', reserved part-prefix names and components over 255 bytes.
 */
#include "host/storage/object_path.h"

#include <cstring>

namespace corvanta {

bool normalize_object_path(const std::string& path, std::string& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = "invalid object path '" + path + "': " + why;
    return false;
  };
  if (path.find('\0') != std::string::npos) return fail("contains a NUL character");
  if (path.find('\\') != std::string::npos) return fail("contains a backslash");
  std::string result;
  size_t i = 0;
  // Looping while i <= size also yields the piece after a trailing '/'. For "a/" that piece is
  // empty and is skipped, giving "a". out is written only on success.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    i = j + 1;
    if (comp.empty()) continue;
    if (comp == "." || comp == "..") return fail("'" + comp + "' components are not allowed");
    if (comp.compare(0, std::strlen(OBJECT_PART_PREFIX), OBJECT_PART_PREFIX) == 0)
      return fail("names starting with '" + std::string(OBJECT_PART_PREFIX) + "' are reserved");
    if (comp.size() > 255) return fail("a component is longer than 255 bytes");
    if (!result.empty()) result += '/';
    result += comp;
  }
  if (result.empty()) return fail("empty path");
  out = result;
  return true;
}

}  // namespace corvanta

#include "host/framework/wildcard_filter.h"

namespace corvanta {

Wildcard_Filter::Wildcard_Filter(std::vector<std::string> patterns,
                                 std::vector<std::string> exceptions, char separator, bool exclude)
    : patterns_(std::move(patterns)),
      exceptions_(std::move(exceptions)),
      separator_(separator),
      exclude_(exclude) {}

bool Wildcard_Filter::any(const std::vector<std::string>& list, std::string_view name,
                          bool ignore_case) const {
  for (const auto& p : list)
    if (match(p, name, separator_, ignore_case)) return true;
  return false;
}

bool Wildcard_Filter::is_include(std::string_view name, bool ignore_case) const {
  if (exclude_) return !any(patterns_, name, ignore_case) || any(exceptions_, name, ignore_case);
  return (patterns_.empty() || any(patterns_, name, ignore_case)) &&
         !any(exceptions_, name, ignore_case);
}

namespace {
char fold(char c, bool ignore_case) {
  return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

// Greedy matching with one back-track point, the last '*' seen: a later '*'
// can absorb whatever an earlier one would, so earlier ones never need to
// grow. With a separator that '*' cannot cross, the pattern's separators
// must meet the name's one by one, so once the last '*' would have to cross
// one no earlier '*' can help either.
bool Wildcard_Filter::match(std::string_view pattern, std::string_view name, char separator,
                            bool ignore_case) {
  const bool has_sep = separator != '\0';
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (c == '?' && !(has_sep && name[n] == separator)) {
        ++p;
        ++n;
        continue;
      }
      if (c != '?') {
        size_t len = 1;
        if (c == '\\' && p + 1 < pattern.size()) c = pattern[p + len++];
        if (fold(c, ignore_case) == fold(name[n], ignore_case)) {
          p += len;
          ++n;
          continue;
        }
      }
    }
    if (star_p == std::string_view::npos || (has_sep && name[star_n] == separator)) return false;
    p = star_p + 1;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace corvanta

// Wildcard_Filter: whether a name is included, by wildcard patterns.
//
// Wildcard_Filter(patterns, exceptions, separator, exclude):
// - exclude true: patterns are exclusions. A name that matches one of them is
//   left out, unless it also matches one of exceptions; every other name is
//   included. ({"a*"}, {}, '/', true) leaves out every name starting with "a".
// - exclude false: patterns are inclusions. A name is included when it
//   matches one of them (no patterns: every name) and none of exceptions.
// Patterns match the whole name: '*' matches any run of characters (also
// none), '?' one character, '\' makes the next character literal; every
// other character, '[' included, matches itself. Neither '*' nor '?' crosses
// the separator: with '/', "a*" matches "ab" but not "a/b", and "a/*" matches
// "a/b" (like fnmatch with FNM_PATHNAME). A separator of '\0' means none.
// is_include(name, ignore_case): ignore_case compares ASCII letters without
// regard to case.
//
// Matching takes time proportional to the name's length times the pattern's.
// Immutable once built: is_include may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

class Wildcard_Filter {
 public:
  Wildcard_Filter(std::vector<std::string> patterns, std::vector<std::string> exceptions,
                  char separator, bool exclude);

  bool is_include(std::string_view name, bool ignore_case) const;

  // Whether name matches one pattern (the matcher of the filter).
  static bool match(std::string_view pattern, std::string_view name, char separator,
                    bool ignore_case);

 private:
  bool any(const std::vector<std::string>& list, std::string_view name, bool ignore_case) const;

  std::vector<std::string> patterns_, exceptions_;
  char separator_;
  bool exclude_;
};

}  // namespace corvanta

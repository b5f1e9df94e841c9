// Wildcard patterns: '*' and '?' that do not cross the separator, escapes,
// case folding, and the filter's two modes (exclusions with exceptions,
// inclusions with exceptions). The matcher is checked against a plain
// recursive one on every short pattern and name over a small alphabet.
#include "host/framework/wildcard_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvanta;

TEST(Wildcard_Filter, PatternsMatchWholeNames) {
  const struct {
    const char* pattern;
    const char* name;
    char sep;
    bool ignore_case;
    bool match;
  } cases[] = {
      {"a*", "a", '/', false, true},
      {"a*", "abc", '/', false, true},
      {"a*", "ba", '/', false, false},
      {"*", "", '/', false, true},
      {"", "", '/', false, true},
      {"", "x", '/', false, false},
      {"?", "", '/', false, false},
      {"a?c", "abc", '/', false, true},
      {"a?c", "ac", '/', false, false},
      {"*web*", "prod-web-01", '/', false, true},
      {"*a*b*c", "aXbXbXc", '/', false, true},
      {"*a*b*c", "aXbXbXcX", '/', false, false},
      {"a*", "a/b", '/', false, false},  // '*' does not cross the separator
      {"a/*", "a/b", '/', false, true},
      {"*/*", "a/b", '/', false, true},
      {"*", "a/b", '/', false, false},
      {"a?b", "a/b", '/', false, false},
      {"a*", "a/b", '\0', false, true},  // no separator
      {"a?b", "a/b", '\0', false, true},
      {"a*", "a.b", '.', false, false},
      {"\\*", "*", '/', false, true},  // escapes
      {"\\*", "a", '/', false, false},
      {"a\\?", "a?", '/', false, true},
      {"a\\?", "ab", '/', false, false},
      {"a\\\\", "a\\", '/', false, true},
      {"a\\", "a\\", '/', false, true},        // a trailing '\' is itself
      {"web[1]", "web[1]", '/', false, true},  // '[' is literal
      {"web[1]", "web1", '/', false, false},
      {"WEB*", "web-01", '/', true, true},
      {"WEB*", "web-01", '/', false, false},
      {"caf\xc3\xa9*", "caf\xc3\xa9-1", '/', false, true},
  };
  // match is static and anchored at both ends of the name.
  for (auto& c : cases)
    EXPECT_EQ(Wildcard_Filter::match(c.pattern, c.name, c.sep, c.ignore_case), c.match)
        << "'" << c.pattern << "' vs '" << c.name << "'";
}

// Exclusions as the backup job builds them (its "exclusion" option, no
// second list, '/', true), and both modes with exceptions.
TEST(Wildcard_Filter, ExclusionsAndInclusions) {
  // With true as the last argument, the first list excludes names; here '?' must match exactly two
  // characters, so "test-001" stays.
  Wildcard_Filter excl({"a*", "test-??"}, {}, '/', true);
  EXPECT_FALSE(excl.is_include("alpha", false));
  EXPECT_FALSE(excl.is_include("test-01", false));
  EXPECT_TRUE(excl.is_include("test-001", false));
  EXPECT_TRUE(excl.is_include("beta", false));
  EXPECT_TRUE(excl.is_include("Alpha", false));
  // The second argument of is_include turns on case folding for that call only.
  EXPECT_FALSE(excl.is_include("Alpha", true));

  // An empty exclusion list excludes nothing.
  Wildcard_Filter nothing_excluded({}, {}, '/', true);
  EXPECT_TRUE(nothing_excluded.is_include("anything", false));

  // The second list holds exceptions: names matching it are kept although the first list excluded
  // them.
  Wildcard_Filter excl_but({"db-*"}, {"db-keep*"}, '/', true);
  EXPECT_FALSE(excl_but.is_include("db-1", false));
  EXPECT_TRUE(excl_but.is_include("db-keep-1", false));

  // With false, only names matching the first list and none of the second are included.
  Wildcard_Filter incl({"web-*", "db-*"}, {"*-old"}, '/', false);
  EXPECT_TRUE(incl.is_include("web-1", false));
  EXPECT_FALSE(incl.is_include("web-1-old", false));
  EXPECT_FALSE(incl.is_include("mail-1", false));

  // An empty inclusion list includes every name except the exceptions.
  Wildcard_Filter everything({}, {"tmp*"}, '/', false);
  EXPECT_TRUE(everything.is_include("web", false));
  EXPECT_FALSE(everything.is_include("tmp1", false));
}

namespace {

// The reference: plain backtracking over the same rules.
bool reference(const std::string& p, size_t i, const std::string& n, size_t j, char sep) {
  // The pattern is used up, so it matches only if the name is too.
  if (i == p.size()) return j == n.size();
  if (p[i] == '*') {
    // '*' tries the shortest split first, then grows by one character until the name ends or a
    // separator is reached; e.g. "a*" vs "a/b" stops at k = 1 on '/'.
    for (size_t k = j;; ++k) {
      if (reference(p, i + 1, n, k, sep)) return true;
      if (k == n.size() || n[k] == sep) return false;
    }
  }
  // Every other pattern token needs one name character.
  if (j == n.size()) return false;
  // '?' takes any one character except the separator.
  if (p[i] == '?') return n[j] != sep && reference(p, i + 1, n, j + 1, sep);
  char c = p[i];
  size_t len = 1;
  // A backslash makes the next character literal; a trailing backslash has no next character and
  // matches itself (len stays 1).
  if (c == '\\' && i + 1 < p.size()) {
    c = p[i + 1];
    len = 2;
  }
  return c == n[j] && reference(p, i + len, n, j + 1, sep);
}

// Strings are produced by length, the empty one first; six letters up to length 4 give 1 + 6 + 36
// + 216 + 1296 = 1555 strings.
void all_strings(const std::string& alphabet, size_t max_len, std::vector<std::string>& out) {
  std::vector<std::string> level = {""};
  out.push_back("");
  for (size_t len = 1; len <= max_len; ++len) {
    std::vector<std::string> next;
    for (auto& s : level)
      for (char c : alphabet) next.push_back(s + c);
    out.insert(out.end(), next.begin(), next.end());
    level.swap(next);
  }
}

}  // namespace

// 1555 patterns against 364 names (1 + 3 + 9 + 27 + 81 + 243) cover stars, escapes and separators
// in every position. ASSERT_EQ stops at the first disagreement instead of flooding the output.
TEST(Wildcard_Filter, AgreesWithPlainBacktracking) {
  std::vector<std::string> patterns, names;
  all_strings("ab/*?\\", 4, patterns);
  all_strings("ab/", 5, names);
  for (auto& p : patterns)
    for (auto& n : names)
      ASSERT_EQ(Wildcard_Filter::match(p, n, '/', false), reference(p, 0, n, 0, '/'))
          << "'" << p << "' vs '" << n << "'";
}

// Loose_Version: a version text compared component by component.
//
// The text is split into numeric and alphabetic components at '.', '-', '_',
// '+', spaces and wherever digits meet letters ("9.3.0-rc1" is 9 3 0 "rc" 1).
// A leading "v" or "V" before a digit is ignored ("V9.3" equals "9.3").
// Comparison: numbers numerically, words case-insensitively, a word is lower
// than a number (so "9.3.rc1" < "9.3.1"), and when one list is a prefix of the
// other the shorter one is lower ("9.3" < "9.3.0"). A text is a version when it
// holds at least one digit and nothing but letters, digits and the separators.
// Values are plain data: copy freely, not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvanta {

class Loose_Version {
 public:
  Loose_Version() = default;
  // Parses text; when it is not a version the object stays empty (see valid()).
  explicit Loose_Version(const std::string& text) { parse(text); }
  explicit Loose_Version(const char* text) { parse(text ? text : ""); }

  // True when text is a version; then it replaces this one. Otherwise
  // returns false and leaves this one unchanged.
  bool parse(const std::string& text);
  // Negative, zero or positive when this is lower than, equal to or higher
  // than other. An empty version is lower than every parsed one.
  int compare(const Loose_Version& other) const;
  // The text given to parse (trimmed), empty when none was parsed.
  const std::string& str() const { return text_; }
  bool valid() const { return !parts_.empty(); }

  bool operator<(const Loose_Version& o) const { return compare(o) < 0; }
  bool operator<=(const Loose_Version& o) const { return compare(o) <= 0; }
  bool operator>(const Loose_Version& o) const { return compare(o) > 0; }
  bool operator>=(const Loose_Version& o) const { return compare(o) >= 0; }
  bool operator==(const Loose_Version& o) const { return compare(o) == 0; }
  bool operator!=(const Loose_Version& o) const { return compare(o) != 0; }

 private:
  struct Part {
    bool numeric;
    uint64_t number;   // when numeric (saturates at UINT64_MAX)
    std::string word;  // lower-cased, when not numeric
  };
  std::string text_;
  std::vector<Part> parts_;
};

}  // namespace corvanta

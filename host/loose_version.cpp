/*
 * Parses a version text into a list of numeric parts and lower-cased word parts, and compares two
 * such lists element by element. parse builds the list in locals and commits text_ and parts_ only
 * on success, so a failed parse leaves the object as it was.
 */
#include "host/loose_version.h"

#include <cctype>
#include <cstdint>

namespace corvanta {

namespace {

bool is_separator(char c) {
  return c == '.' || c == '-' || c == '_' || c == '+' || c == ' ';
}

}  // namespace

bool Loose_Version::parse(const std::string& input) {
  // Surrounding whitespace is trimmed first, so " 9.3 " is stored as "9.3".
  size_t b = 0, e = input.size();
  while (b < e && std::isspace(static_cast<unsigned char>(input[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(input[e - 1]))) --e;
  std::string text = input.substr(b, e - b);

  std::vector<Part> parts;
  bool has_digit = false;
  size_t i = 0;
  // The "v" is skipped only when a digit follows. So "v9" is the number 9, while "vista2" keeps
  // "vista" as a word followed by 2.
  if (text.size() > 1 && (text[0] == 'v' || text[0] == 'V') &&
      std::isdigit(static_cast<unsigned char>(text[1])))
    i = 1;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_separator(static_cast<char>(c))) {
      ++i;
    } else if (std::isdigit(c)) {
      has_digit = true;
      Part p{true, 0, {}};
      for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // The value saturates instead of wrapping: once p.number*10+d would pass UINT64_MAX, the
        // part stays at UINT64_MAX. Every such oversized component therefore compares equal.
        p.number = p.number > (UINT64_MAX - d) / 10 ? UINT64_MAX : p.number * 10 + d;
      }
      parts.push_back(std::move(p));
    } else if (std::isalpha(c)) {
      Part p{false, 0, {}};
      for (; i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])); ++i)
        p.word += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      parts.push_back(std::move(p));
    } else {
      // Any other character, such as '/' or ':', rejects the whole text.
      return false;
    }
  }
  // A text made only of letters and separators, such as "beta", is not a version.
  if (!has_digit) return false;
  text_ = std::move(text);
  parts_ = std::move(parts);
  return true;
}

int Loose_Version::compare(const Loose_Version& other) const {
  size_t n = parts_.size() < other.parts_.size() ? parts_.size() : other.parts_.size();
  for (size_t i = 0; i < n; ++i) {
    const Part& a = parts_[i];
    const Part& b = other.parts_[i];
    // At the same position a number outranks a word, so comparing "9.3.1" with "9.3.rc1" returns
    // 1.
    if (a.numeric != b.numeric) return a.numeric ? 1 : -1;
    if (a.numeric) {
      if (a.number != b.number) return a.number < b.number ? -1 : 1;
    } else {
      int c = a.word.compare(b.word);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  if (parts_.size() == other.parts_.size()) return 0;
  // When the common prefix is equal, the longer list is higher: "9.3.0" > "9.3". An unparsed,
  // empty version is lower than any parsed one.
  return parts_.size() < other.parts_.size() ? -1 : 1;
}

}  // namespace corvanta

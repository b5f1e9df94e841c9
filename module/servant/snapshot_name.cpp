/*
 * Builds and parses snapshot names of the form product-subtype-stamp, e.g.
 * "<product>-<subtype>-42" for stamp 42. parse() accepts only that shape and sets the fields only
 * on success.
 */
#include "module/servant/snapshot_name.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cnware {

const char* const Snapshot_Name::product_ = "Corvanta";

Snapshot_Name::Snapshot_Name(const std::string& text) {
  // An empty text leaves the default fields untouched, and so does a failed parse.
  if (!text.empty()) parse(text.c_str(), text.size());
}

std::string Snapshot_Name::str() const {
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%lu", static_cast<unsigned long>(stamp_));
  return std::string(product_) + "-" + corvanta::job_def_subtype_to_string(type_) + "-" + stamp;
}

bool Snapshot_Name::parse(const char* text, size_t length) {
  if (!text || !*text) return false;
  if (length == 0) length = strlen(text);

  std::vector<std::string> tokens;
  // Splits on '-' and drops empty tokens, so runs of dashes act as one separator. A name with
  // extra dashes yields more than three tokens and is rejected.
  for (size_t i = 0; i < length;) {
    size_t end = i;
    while (end < length && text[end] != '-') ++end;
    if (end > i) tokens.emplace_back(text + i, end - i);
    i = end + 1;
  }
  if (tokens.size() != 3) return false;

  if (tokens[PRODUCT] != product_) return false;
  corvanta::Job_Definition_Subtype type = corvanta::job_def_subtype_from_string(tokens[SUBTYPE]);
  if (type == 0) return false;
  // Digits only: strtol alone would take "12abc" or "latest" (as 0), and a
  // user's "Corvanta-full-latest" would then count as one of ours.
  const std::string& digits = tokens[STAMP];
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  long stamp = strtol(digits.c_str(), nullptr, 10);
  // After the digit check, overflow is the only error strtol can report. For example,
  // "99999999999999999999" gives LONG_MAX with ERANGE and is refused.
  if ((stamp == 0 || stamp == LONG_MAX) && errno != 0) return false;

  type_ = type;
  stamp_ = static_cast<time_t>(stamp);
  return true;
}

}  // namespace cnware

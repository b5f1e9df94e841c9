// Internal precondition checks.
//
// A failed check logs at emergency level
//   "Unexpected error in <file>:<line>, <condition>:\n<stack trace>\n"
// and evaluates to false, so the caller fails the operation; it never aborts.
// Each macro is an expression that is true when the check passed:
//   if (!VELO_CHECK_NOTNULL(chunk)) return Task_Base::CODE_FAILED;
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

namespace velo {

// Logs the check message for `condition` (already worded, e.g. "init_ is false").
bool check_failed(const char* file, int line, const std::string& condition);

template <typename T>
std::string check_value_text(const T& v) {
  std::ostringstream os;
  if constexpr (std::is_pointer_v<T>)
    os << static_cast<const void*>(v);
  else if constexpr (std::is_enum_v<T>)
    os << static_cast<long long>(v);
  else
    os << v;
  return os.str();
}

// "<a>(<value of a>) < <b>": the value is shown only when it differs from the
// expression's own text (a literal such as 1 shows no value).
template <typename A, typename B>
std::string check_compare_text(const char* a_text, const A& a, const char* op, const char* b_text,
                               const B& b) {
  auto part = [](const char* text, const std::string& value) {
    return value == text ? std::string() : "(" + value + ")";
  };
  return std::string(a_text) + part(a_text, check_value_text(a)) + " " + op + " " + b_text +
         part(b_text, check_value_text(b));
}

}  // namespace velo

#define VELO_CHECK_TRUE(x) \
  (static_cast<bool>(x) ? true : ::velo::check_failed(__FILE__, __LINE__, #x " is false"))
#define VELO_CHECK_FALSE(x) \
  (!static_cast<bool>(x) ? true : ::velo::check_failed(__FILE__, __LINE__, #x " is true"))
#define VELO_CHECK_NOTNULL(p) \
  ((p) != nullptr ? true : ::velo::check_failed(__FILE__, __LINE__, #p " is NULL"))
// A C string or std::string that must be neither null nor empty.
#define VELO_CHECK_NOT_EMPTY_STR(s) \
  (::velo::check_str_set(s) ? true  \
                            : ::velo::check_failed(__FILE__, __LINE__, #s " is NULL or \"\""))
// Fails with "<a>(value) < <b>(value)" when a < b.
#define VELO_CHECK_GE(a, b)                                \
  (!((a) < (b)) ? true                                     \
                : ::velo::check_failed(__FILE__, __LINE__, \
                                       ::velo::check_compare_text(#a, (a), "<", #b, (b))))
// Fails with "<a>(value) != <b>(value)" when a != b.
#define VELO_CHECK_EQ(a, b)                                \
  (((a) == (b)) ? true                                     \
                : ::velo::check_failed(__FILE__, __LINE__, \
                                       ::velo::check_compare_text(#a, (a), "!=", #b, (b))))
// Fails with the given wording when cond is false.
#define VELO_CHECK_MSG(cond, text) \
  (static_cast<bool>(cond) ? true : ::velo::check_failed(__FILE__, __LINE__, text))
// Logs the check message unconditionally; evaluates to false.
#define VELO_CHECK_FAIL(text) ::velo::check_failed(__FILE__, __LINE__, text)

namespace velo {
inline bool check_str_set(const char* s) {
  return s && *s;
}
inline bool check_str_set(const std::string& s) {
  return !s.empty();
}
}  // namespace velo

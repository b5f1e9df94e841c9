#include "json/yajl_events.h"

#include "json/read_write.h"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace json_spirit {
namespace {

// strtod in the "C" locale whatever the process locale is.
double c_strtod(const std::string& s) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

std::string where(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col) + " (byte " +
         std::to_string(offset) + ")";
}

// yajl's reason without its "parse error: " / "lexical error: " prefix and
// trailing punctuation; *lexical tells which kind it was.
std::string yajl_reason(yajl_handle h, std::string_view text, bool* lexical) {
  unsigned char* msg =
      yajl_get_error(h, 0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string s = msg ? reinterpret_cast<char*>(msg) : "invalid JSON";
  if (msg) yajl_free_error(h, msg);
  *lexical = false;
  for (const char* prefix : {"parse error: ", "lexical error: "})
    if (s.compare(0, strlen(prefix), prefix) == 0) {
      *lexical = prefix[0] == 'l';
      s.erase(0, strlen(prefix));
    }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s == "premature EOF") s = "unexpected end of text";
  return s;
}

// yajl reports a grammar error (and a callback's refusal) just past the
// token it was reading: step back to that token's first byte.
size_t token_start(std::string_view text, size_t end) {
  if (end == 0 || end > text.size()) return end;
  size_t p = end - 1;
  char c = text[p];
  if (c == '"') {  // a string: back to its opening quote
    while (p > 0) {
      --p;
      if (text[p] != '"') continue;
      size_t slashes = 0;
      while (p > slashes && text[p - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return p;
    }
    return p;
  }
  auto in_word = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           ch == '-' || ch == '+' || ch == '.';
  };
  if (!in_word(c)) return p;  // punctuation
  while (p > 0 && in_word(text[p - 1])) --p;
  return p;
}

bool gen_ok(yajl_gen_status st) {
  return st == yajl_gen_status_ok;
}

yajl_gen_status gen_string(yajl_gen g, std::string_view s) {
  return yajl_gen_string(g, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

std::string parse_error_text(std::string_view text, size_t at, const std::string& why) {
  return "parse error at " + where(text, at) + ": " + why;
}

size_t last_token_offset(std::string_view text) {
  size_t end = text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (end > 0 && space(text[end - 1])) --end;
  return token_start(text, end);
}

size_t token_offset(std::string_view text, const char* s, size_t n) {
  const char* begin = text.data();
  if (s >= begin && s < begin + text.size()) return static_cast<size_t>(s - begin);
  return text.size() >= n ? text.size() - n : 0;
}

bool parse_with_callbacks(std::string_view text, const yajl_callbacks& callbacks, void* ctx,
                          Parse_Progress& progress, std::string* error) {
  std::unique_ptr<yajl_handle_t, void (*)(yajl_handle)> h(yajl_alloc(&callbacks, nullptr, ctx),
                                                          yajl_free);
  if (!h) {
    if (error) *error = "parse error: out of memory";
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  yajl_status st = yajl_parse(h.get(), bytes, text.size());
  // An error found only at the end (a truncated text) is at the end.
  bool at_end = st == yajl_status_ok;
  size_t at = at_end ? text.size() : yajl_get_bytes_consumed(h.get());
  if (at_end) st = yajl_complete_parse(h.get());
  if (st == yajl_status_ok && progress.have_value) return true;
  if (!error) return false;
  std::string why = progress.why;
  if (!why.empty() || st == yajl_status_client_canceled) {
    if (why.empty()) why = "stopped by the parser";
    if (progress.at != SIZE_MAX)
      at = progress.at;
    else if (at_end)  // a number yajl held until the end
      at = last_token_offset(text);
    else  // the token the callback refused: a bracket, a string, a word
      at = token_start(text, at);
  } else if (st == yajl_status_ok) {
    why = "no JSON value";
  } else {
    bool lexical = false;
    why = yajl_reason(h.get(), text, &lexical);
    if (lexical && why == "invalid char in json text" && at > 0) --at;  // past the char
    if (!lexical && !at_end) at = token_start(text, at);
  }
  *error = parse_error_text(text, at, why);
  return false;
}

Value Number::value() const {
  switch (kind) {
    case SIGNED:
      return Value(i);
    case UNSIGNED:
      return Value(u);
    case REAL:
      break;
  }
  return Value(d);
}

// yajl hands over the raw text of each number (already checked against the
// JSON grammar).
bool read_number(std::string_view text, Number& number, std::string& why) {
  const char* s = text.data();
  size_t n = text.size();
  if (n == 0) {
    why = "empty number";
    return false;
  }
  const char* end = s + n;
  const char* p = s;
  bool negative = *p == '-';
  if (negative) ++p;
  // Integers: up to 19 digits cannot overflow 64 bits; longer ones go
  // through from_chars, which checks.
  uint64_t u = 0;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') u = u * 10 + static_cast<uint64_t>(*p++ - '0');
  if (p == end && p > digits) {
    size_t count = static_cast<size_t>(end - digits);
    bool fits = count <= 19;
    if (!fits && count == 20) fits = std::from_chars(digits, end, u).ec == std::errc();
    if (fits && !negative && u > uint64_t(INT64_MAX)) {
      number.kind = Number::UNSIGNED;
      number.u = u;
      return true;
    }
    if (fits && (!negative || u <= uint64_t(INT64_MAX) + 1)) {
      number.kind = Number::SIGNED;
      number.i = negative ? static_cast<long long>(0 - u) : static_cast<long long>(u);
      return true;
    }
  }
  double d = 0;
  auto r = std::from_chars(s, end, d);
  if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    why = "bad number '" + std::string(text) + "'";
    return false;
  }
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched on range errors: an underflow reads as a
    // signed zero, an overflow is an error.
    d = c_strtod(std::string(text));
    if (std::isinf(d)) {
      why = "number out of range '" + std::string(text) + "'";
      return false;
    }
  }
  number.kind = Number::REAL;
  number.d = d;
  return true;
}

namespace {

// depth: containers of the value open around v. yajl refuses a 128th level
// it opens itself; the check here also covers an empty container, which
// goes out as one token.
yajl_gen_status generate_at(yajl_gen g, const Value& v, bool mask_secrets, int depth) {
  switch (v.type()) {
    case obj_type: {
      const Object& o = v.get_obj();
      if (depth >= MAX_DEPTH) return yajl_max_depth_exceeded;
      // Empty containers go out as one token: yajl would break an empty
      // object over two lines when pretty printing.
      if (o.empty()) return yajl_gen_number(g, "{}", 2);
      yajl_gen_status st = yajl_gen_map_open(g);
      for (auto it = o.begin(); gen_ok(st) && it != o.end(); ++it) {
        st = gen_string(g, it->first);
        if (gen_ok(st)) st = generate_at(g, it->second, mask_secrets, depth + 1);
      }
      return gen_ok(st) ? yajl_gen_map_close(g) : st;
    }
    case array_type: {
      const Array& a = v.get_array();
      if (depth >= MAX_DEPTH) return yajl_max_depth_exceeded;
      if (a.empty()) return yajl_gen_number(g, "[]", 2);
      yajl_gen_status st = yajl_gen_array_open(g);
      for (auto it = a.begin(); gen_ok(st) && it != a.end(); ++it)
        st = generate_at(g, *it, mask_secrets, depth + 1);
      return gen_ok(st) ? yajl_gen_array_close(g) : st;
    }
    case str_type:
      return gen_string(g, v.get_str());
    case secure_str_type:
      return gen_string(g, mask_secrets ? std::string_view("***") : v.get_text());
    case bool_type:
      return yajl_gen_bool(g, v.get_bool());
    case int_type: {
      char buf[24];
      auto r = v.is_uint64() ? std::to_chars(buf, buf + sizeof buf, v.get_uint64())
                             : std::to_chars(buf, buf + sizeof buf, v.get_int64());
      return yajl_gen_number(g, buf, static_cast<size_t>(r.ptr - buf));
    }
    case real_type: {
      double d = v.get_real();
      if (!std::isfinite(d)) return yajl_gen_null(g);
      char buf[REAL_BUFFER_SIZE];
      return yajl_gen_number(g, buf, format_real(d, buf));
    }
    case null_type:
      return yajl_gen_null(g);
  }
  return yajl_gen_invalid_string;
}

}  // namespace

yajl_gen_status generate(yajl_gen g, const Value& value, bool mask_secrets) {
  return generate_at(g, value, mask_secrets, 0);
}

}  // namespace json_spirit

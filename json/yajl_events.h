// The yajl plumbing shared by the JSON reader (read_write.h) and the host's
// streaming parsers: driving yajl over a text with callbacks of one's own,
// the error text with its position, the reading of number tokens, and
// writing a value through an open yajl generator.
//
// All functions are reentrant; none keeps state between calls.
#pragma once

#include "json/value.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json_spirit {

// What the callbacks of one parse tell the driver. A callback that stops the
// parse (returns 0) sets why, and at when it knows the byte offset of the
// token at fault (otherwise the token yajl was reading is taken).
// have_value is set once a whole top-level value has been seen.
struct Parse_Progress {
  bool have_value = false;
  std::string why;
  size_t at = SIZE_MAX;
};

// Runs yajl over text with callbacks (ctx is their context); comments and
// invalid UTF-8 are refused, as by read(). True when the text was exactly one
// JSON value and no callback stopped; otherwise, when error is given, sets it
// to "parse error at line L, column C (byte B): why".
bool parse_with_callbacks(std::string_view text, const yajl_callbacks& callbacks, void* ctx,
                          Parse_Progress& progress, std::string* error);

// "parse error at line L, column C (byte B): why" for byte at of text.
std::string parse_error_text(std::string_view text, size_t at, const std::string& why);

// The offset of the first byte of the last token of text (trailing white
// space skipped): where a text's last value ends.
size_t last_token_offset(std::string_view text);

// The byte offset of a number or key token s of n bytes that a callback got:
// inside text when it points there, else (a token yajl had to buffer) the
// last n bytes of the text.
size_t token_offset(std::string_view text, const char* s, size_t n);

// A number token as read(): an integer that fits 64 bits signed or unsigned
// stays an integer (kind SIGNED or UNSIGNED, unsigned only above INT64_MAX),
// anything else becomes the nearest double (a real too small reads as a
// signed zero). False with why for a real too large for a double or a text
// that is not a number.
struct Number {
  enum Kind { SIGNED, UNSIGNED, REAL } kind = SIGNED;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  Value value() const;
};
bool read_number(std::string_view text, Number& number, std::string& why);

// Writes value through g at whatever place g is (a map value, an array
// element or the top level), secure strings as plain strings (or "***" with
// mask_secrets), non-finite reals as null, empty containers as one token.
// yajl_gen_status_ok on success; otherwise the generator's refusal (for
// example yajl_gen_keys_must_be_strings, or yajl_max_depth_exceeded for a
// value nested deeper than MAX_DEPTH, or deeper than yajl allows where it
// is written).
yajl_gen_status generate(yajl_gen g, const Value& value, bool mask_secrets = false);

}  // namespace json_spirit

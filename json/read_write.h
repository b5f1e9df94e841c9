// JSON text <-> Value, over yajl.
//
// Parsing keeps every 64-bit integer exactly (unsigned above INT64_MAX; a
// larger integer becomes a real) and reads reals exactly; strings must be
// valid UTF-8; nesting is limited to MAX_DEPTH levels (yajl's generator cannot
// write deeper). Writing gives compact or pretty text with reals in the
// shortest form that reads back to the same double; secure strings are written
// as plain strings; NaN and infinities are written as null.
#pragma once

#include "json/value.h"

#include <string>
#include <string_view>

namespace json_spirit {

constexpr int MAX_DEPTH = 128;

// Parses one JSON text. On failure returns false and, when error is given,
// says where and why: "parse error at line 3, column 7 (byte 41): ...".
bool read(std::string_view text, Value& value, std::string* error = nullptr);
// As read(), throwing std::runtime_error with the same text.
Value read_or_throw(std::string_view text);

enum Write_Options { NONE = 0, PRETTY_PRINT = 1 };

// Appends the JSON text of value to out. False only for values nested deeper
// than MAX_DEPTH.
bool write(const Value& value, std::string& out, int options = NONE);
std::string write(const Value& value, int options = NONE);
inline std::string write_formatted(const Value& value) {
  return write(value, PRETTY_PRINT);
}

}  // namespace json_spirit

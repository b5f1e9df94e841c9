// JSON text <-> Value, over yajl.
//
// Parsing keeps every 64-bit integer exactly (unsigned above INT64_MAX; a
// larger integer becomes a real), reads reals to the nearest double (a real
// too small for a double reads as zero, one too large is an error); strings
// must be valid UTF-8; of repeated keys in an object the last one stays;
// nesting is limited to MAX_DEPTH levels (yajl's generator cannot write
// deeper). Writing gives compact or pretty text with reals in the shortest
// form that reads back to the same double and always with a '.' or an
// exponent; secure strings are written as plain strings (or masked, for
// logs); NaN and infinities are written as null. Strings are written byte for
// byte.
//
// All functions are reentrant; none keeps state between calls.
#pragma once

#include "json/value.h"

#include <string>
#include <string_view>

namespace json_spirit {

// Deepest nesting of arrays and objects that is read and written: yajl's
// generator refuses a 128th level.
constexpr int MAX_DEPTH = 127;

// Deepest nesting of a document that comes from outside to be stored or
// answered (a request, a platform record, a catalog set, an alert). Stores and
// answers wrap such a document in a few levels of their own (at most
// MAX_DEPTH - MAX_INPUT_DEPTH), so whatever was accepted at input can always
// be written back.
constexpr int MAX_INPUT_DEPTH = 96;

// Parses one JSON text, nested at most max_depth levels (1..MAX_DEPTH). On
// failure returns false and, when error is given, says where and why:
// "parse error at line 3, column 7 (byte 41): ...".
bool read(std::string_view text, Value& value, std::string* error = nullptr,
          int max_depth = MAX_DEPTH);
// As read(), throwing std::runtime_error with the same text.
Value read_or_throw(std::string_view text);

// Levels of nesting of a value: 0 for a scalar, 1 for an empty or flat
// container, and so on.
int depth(const Value& value);

// PRETTY_PRINT: line breaks and two-space indents. MASK_SECRETS: secure
// strings are written as "***" (text for logs and debug output).
enum Write_Options { NONE = 0, PRETTY_PRINT = 1, MASK_SECRETS = 2 };

// Appends the JSON text of value to out. False only for values nested deeper
// than MAX_DEPTH; out is then left as it was (and the string form is empty).
bool write(const Value& value, std::string& out, int options = NONE);
std::string write(const Value& value, int options = NONE);
inline std::string write_formatted(const Value& value) {
  return write(value, PRETTY_PRINT);
}

// Compact JSON text with secure strings masked: the one form of a value that
// may go to a log or a debug print. operator<< (value.h) prints the same text.
std::string debug_text(const Value& value);

// The shortest text that reads back to d, with ".0" added when it would
// otherwise read as an integer; buf needs REAL_BUFFER_SIZE bytes. Returns the
// length (no terminating NUL). d must be finite.
constexpr size_t REAL_BUFFER_SIZE = 32;
size_t format_real(double d, char* buf);

}  // namespace json_spirit

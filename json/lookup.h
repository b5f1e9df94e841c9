// Typed lookups on a JSON object, and JSON Pointer resolution.
//
// object_get(obj, key, target): true and target set when the key holds a
// value of that kind; otherwise false and target untouched. Integer lookups
// take integers only (converted as Value::get_int/get_int64/get_uint64 do);
// real lookups take reals and integers; string lookups take plain and secure
// strings.
// object_get_*_or_throw: the value, or Lookup_Error (a std::runtime_error)
// naming the key and the problem.
// object_get_str/object/array/value: a pointer to the stored value, or null.
#pragma once

#include "json/value.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace json_spirit {

class Lookup_Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool object_get(const Object& obj, std::string_view key, bool& target);
bool object_get(const Object& obj, std::string_view key, int& target);
bool object_get(const Object& obj, std::string_view key, int64_t& target);
bool object_get(const Object& obj, std::string_view key, uint64_t& target);
bool object_get(const Object& obj, std::string_view key, double& target);
bool object_get(const Object& obj, std::string_view key, std::string& target);
bool object_get(const Object& obj, std::string_view key, Secure_String& target);
bool object_get(const Object& obj, std::string_view key, Object& target);
bool object_get(const Object& obj, std::string_view key, Array& target);

int object_get_int_or_throw(const Object& obj, std::string_view key);
int64_t object_get_int64_or_throw(const Object& obj, std::string_view key);
uint64_t object_get_uint64_or_throw(const Object& obj, std::string_view key);
bool object_get_bool_or_throw(const Object& obj, std::string_view key);
double object_get_real_or_throw(const Object& obj, std::string_view key);
const std::string& object_get_str_or_throw(const Object& obj, std::string_view key);
// Plain or secure string, as a view of the stored bytes.
std::string_view object_get_text_or_throw(const Object& obj, std::string_view key);
const Object& object_get_object_or_throw(const Object& obj, std::string_view key);
const Array& object_get_array_or_throw(const Object& obj, std::string_view key);
const Value& object_get_value_or_throw(const Object& obj, std::string_view key);

const std::string* object_get_str(const Object& obj, std::string_view key);
const Object* object_get_object(const Object& obj, std::string_view key);
const Array* object_get_array(const Object& obj, std::string_view key);
const Value* object_get_value(const Object& obj, std::string_view key);

// JSON Pointer (RFC 6901): "" is the whole document, "/a/b/0" walks object
// keys and array indexes; "~1" stands for "/" and "~0" for "~".
class JSON_Pointer {
 public:
  using Path = std::vector<std::string>;

  // Splits the text into reference tokens; false when it is not a pointer
  // (does not start with "/", or holds a bad "~" escape).
  static bool path(std::string_view text, Path& out);

  // Resolves a path against a value or an object; null when it does not resolve.
  static const Value* get(const Value& root, const Path& path);
  static const Value* get(const Object& root, const Path& path);
  // Resolves the pointer text and stores the result: a string target needs a
  // (plain or secure) string there; a C string target points at the stored
  // bytes; a value target points at the value. False leaves target untouched.
  static bool get(const Value& root, std::string_view text, std::string& target);
  static bool get(const Value& root, std::string_view text, const char*& target);
  static bool get(const Value& root, std::string_view text, const Value*& target);
  static bool get(const Object& root, std::string_view text, std::string& target);
  static bool get(const Object& root, std::string_view text, const char*& target);
  static bool get(const Object& root, std::string_view text, const Value*& target);
};

}  // namespace json_spirit

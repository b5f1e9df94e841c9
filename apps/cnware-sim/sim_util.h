// Small helpers of the simulator: HTTP errors, JSON field access with
// defaults, identifiers, time and size parsing.
#pragma once

#include "json/json_spirit.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace cnware_sim {

namespace js = json_spirit;

// Thrown by request handlers; the server turns it into the error envelope.
// A non-zero code marks a business error ("errorCode" and "exception").
struct Http_Error : std::runtime_error {
  Http_Error(int status, const std::string& message, int code = 0)
      : std::runtime_error(message), status(status), code(code) {}
  int status;
  int code;
};

// Field access on internal (fixture/state) objects, with defaults.
std::string get_s(const js::Object& o, const char* key, const std::string& def = "");
int64_t get_i(const js::Object& o, const char* key, int64_t def = 0);
uint64_t get_u(const js::Object& o, const char* key, uint64_t def = 0);
double get_d(const js::Object& o, const char* key, double def = 0);
bool get_b(const js::Object& o, const char* key, bool def = false);
const js::Array& get_a(const js::Object& o, const char* key);
js::Array& arr(js::Object& o, const char* key);   // creates an empty array when absent
js::Object& obj(js::Object& o, const char* key);  // creates an empty object when absent

// A size: an integer of bytes or a text like "16MiB", "1GiB", "512KiB".
uint64_t parse_size(const js::Value& v);

// A fresh random identifier in UUID form.
std::string new_uuid();
// A random hexadecimal text of n bytes (session ids).
std::string random_hex(size_t n);
int64_t now_ms();
std::string now_text();  // "YYYY-MM-DD HH:MM:SS" (UTC)

// Removes the objects of the array whose key holds the value.
void erase_where(js::Array& a, const char* key, const std::string& value);

// Case-insensitive substring test ("nameLike" filters).
bool contains_nocase(const std::string& hay, const std::string& needle);
// Splits a text at a separator, dropping empty pieces.
std::vector<std::string> split(const std::string& text, char sep);

}  // namespace cnware_sim

/*
 * Helpers shared by the simulator: typed reads of JSON object fields that fall back to a default
 * when the key is missing or holds an unusable type, in-place creation of nested arrays and
 * objects, size texts with binary units, random hex and UUID-shaped identifiers, wall-clock time,
 * and small text utilities. No state is kept between calls except the static empty array that
 * get_a hands out.
 */
#include "apps/cnware-sim/sim_util.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace cnware_sim {

// Secure strings are accepted too and read through get_text; a number or any other type yields the
// default rather than a conversion.
std::string get_s(const js::Object& o, const char* key, const std::string& def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (it->second.type() == js::str_type || it->second.type() == js::secure_str_type)
    return std::string(it->second.get_text());
  return def;
}

// A real is truncated toward zero (2.9 gives 2), a bool gives 1 or 0, and a text goes through
// stoll, which reads a leading number ("12abc" gives 12); a text stoll rejects falls back to the
// default.
int64_t get_i(const js::Object& o, const char* key, int64_t def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (it->second.type() == js::int_type) return it->second.get_int64();
  if (it->second.type() == js::real_type) return static_cast<int64_t>(it->second.get_real());
  if (it->second.type() == js::bool_type) return it->second.get_bool() ? 1 : 0;
  if (it->second.type() == js::str_type) {
    try {
      return std::stoll(it->second.get_str());
    } catch (...) {
    }
  }
  return def;
}

// Unlike get_i, a text goes through parse_size, so "16MiB" yields 16777216, and a bad text throws
// out of this call instead of yielding the default.
uint64_t get_u(const js::Object& o, const char* key, uint64_t def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (it->second.type() == js::int_type) return it->second.get_uint64();
  if (it->second.type() == js::str_type) return parse_size(it->second);
  if (it->second.type() == js::real_type) return static_cast<uint64_t>(it->second.get_real());
  return def;
}

double get_d(const js::Object& o, const char* key, double def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (it->second.type() == js::int_type || it->second.type() == js::real_type)
    return it->second.get_real();
  return def;
}

// Only the exact text "true" counts as true; "TRUE" or "1" as text give false, not the default.
bool get_b(const js::Object& o, const char* key, bool def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (it->second.type() == js::bool_type) return it->second.get_bool();
  if (it->second.type() == js::int_type) return it->second.get_int64() != 0;
  if (it->second.type() == js::str_type) return it->second.get_str() == "true";
  return def;
}

// A missing key or a non-array value yields a reference to one function-static empty array, so the
// returned reference stays valid after the call.
const js::Array& get_a(const js::Object& o, const char* key) {
  static const js::Array empty;
  auto it = o.find(key);
  if (it == o.end() || it->second.type() != js::array_type) return empty;
  return it->second.get_array();
}

// operator[] inserts the key when absent; a value of any other type is replaced by an empty array,
// discarding what it held.
js::Array& arr(js::Object& o, const char* key) {
  js::Value& v = o[key];
  if (v.type() != js::array_type) v = js::Array();
  return v.get_array();
}

js::Object& obj(js::Object& o, const char* key) {
  js::Value& v = o[key];
  if (v.type() != js::obj_type) v = js::Object();
  return v.get_obj();
}

// stoull reads the leading digits and sets pos where the unit begins; spaces inside the unit are
// removed, so "512 KiB" gives 512 * 1024 = 524288. Text without leading digits makes stoull throw.
uint64_t parse_size(const js::Value& v) {
  if (v.type() == js::int_type) return v.get_uint64();
  if (v.type() == js::real_type) return static_cast<uint64_t>(v.get_real());
  if (v.type() != js::str_type) throw std::runtime_error("size is neither a number nor a text");
  const std::string& s = v.get_str();
  size_t pos = 0;
  unsigned long long n = std::stoull(s, &pos);
  std::string unit = s.substr(pos);
  unit.erase(std::remove(unit.begin(), unit.end(), ' '), unit.end());
  uint64_t mult = 1;
  if (unit.empty() || unit == "B")
    mult = 1;
  else if (unit == "KiB" || unit == "K")
    mult = 1ull << 10;
  else if (unit == "MiB" || unit == "M")
    mult = 1ull << 20;
  else if (unit == "GiB" || unit == "G")
    mult = 1ull << 30;
  else if (unit == "TiB" || unit == "T")
    mult = 1ull << 40;
  else
    throw std::runtime_error("unknown size unit '" + unit + "'");
  return n * mult;
}

// Each byte becomes two lowercase hex digits, high nibble first (0x3a gives "3a"), so n bytes give
// 2n characters; a failing RAND_bytes throws instead of returning a text.
std::string random_hex(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no randomness");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// 16 random bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12 joined by dashes.
std::string new_uuid() {
  std::string h = random_hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// gmtime_r fills a local struct, so concurrent callers share no static buffer.
std::string now_text() {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Each element is read as an object; elements whose key is absent or not a string are kept.
// remove_if moves the survivors forward in their order before erase drops the tail.
void erase_where(js::Array& a, const char* key, const std::string& value) {
  a.erase(std::remove_if(a.begin(), a.end(),
                         [&](const js::Value& v) {
                           const std::string* s = js::object_get_str(v.get_obj(), key);
                           return s && *s == value;
                         }),
          a.end());
}

// Characters go through tolower as unsigned char, so bytes above 127 never reach it as negative
// values. An empty needle matches any non-empty hay, but not an empty one, because search then
// returns hay.begin(), which equals end.
bool contains_nocase(const std::string& hay, const std::string& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// Leading, trailing or doubled separators give no empty pieces: "/api//x/" split at '/' gives
// "api" and "x". The loop runs while start <= size so the piece after the last separator is still
// taken.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace cnware_sim

/*
 * Provides typed reads of object members and JSON Pointer resolution over the json_spirit value
 * model. The object_get overloads write target only when the member exists with the wanted type;
 * otherwise they return false and leave target alone. The _or_throw forms throw Lookup_Error
 * naming the key, and the pointer forms return null. JSON_Pointer::path splits and unescapes a
 * pointer once, get walks the tokens step by step, and the text overloads combine both.
 */
#include "json/lookup.h"

namespace json_spirit {
namespace {

const Value* find(const Object& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

bool is_text(const Value& v) {
  return v.type() == str_type || v.type() == secure_str_type;
}

// The message tells a missing key apart from one of another type, naming the found and the wanted
// type through type_name.
[[noreturn]] void fail(std::string_view key, const Value* v, const char* wanted) {
  if (!v) throw Lookup_Error("key '" + std::string(key) + "' not found");
  throw Lookup_Error("key '" + std::string(key) + "' holds " + type_name(v->type()) + ", not " +
                     wanted);
}

const Value& need(const Object& obj, std::string_view key, Value_type t) {
  const Value* v = find(obj, key);
  if (!v || v->type() != t) fail(key, v, type_name(t));
  return *v;
}

}  // namespace

bool object_get(const Object& obj, std::string_view key, bool& target) {
  const Value* v = find(obj, key);
  if (!v || v->type() != bool_type) return false;
  target = v->get_bool();
  return true;
}

bool object_get(const Object& obj, std::string_view key, int& target) {
  const Value* v = find(obj, key);
  if (!v || v->type() != int_type) return false;
  target = static_cast<int>(v->get_int64());
  return true;
}

bool object_get(const Object& obj, std::string_view key, int64_t& target) {
  const Value* v = find(obj, key);
  if (!v || v->type() != int_type) return false;
  target = v->get_int64();
  return true;
}

bool object_get(const Object& obj, std::string_view key, uint64_t& target) {
  const Value* v = find(obj, key);
  if (!v || v->type() != int_type) return false;
  target = v->get_uint64();
  return true;
}

// Integers are accepted as reals, so a member written 3 reads as 3.0.
bool object_get(const Object& obj, std::string_view key, double& target) {
  const Value* v = find(obj, key);
  if (!v || (v->type() != real_type && v->type() != int_type)) return false;
  target = v->get_real();
  return true;
}

// Plain and secure strings are both read through get_text.
bool object_get(const Object& obj, std::string_view key, std::string& target) {
  const Value* v = find(obj, key);
  if (!v || !is_text(*v)) return false;
  target.assign(v->get_text());
  return true;
}

// Assigned from data and size, so the text goes straight into the secure string with no plain
// std::string temporary.
bool object_get(const Object& obj, std::string_view key, Secure_String& target) {
  const Value* v = find(obj, key);
  if (!v || !is_text(*v)) return false;
  std::string_view s = v->get_text();
  target.assign(s.data(), s.size());
  return true;
}

bool object_get(const Object& obj, std::string_view key, Object& target) {
  const Value* v = find(obj, key);
  if (!v || v->type() != obj_type) return false;
  target = v->get_obj();
  return true;
}

bool object_get(const Object& obj, std::string_view key, Array& target) {
  const Value* v = find(obj, key);
  if (!v || v->type() != array_type) return false;
  target = v->get_array();
  return true;
}

int object_get_int_or_throw(const Object& obj, std::string_view key) {
  return static_cast<int>(need(obj, key, int_type).get_int64());
}
int64_t object_get_int64_or_throw(const Object& obj, std::string_view key) {
  return need(obj, key, int_type).get_int64();
}
uint64_t object_get_uint64_or_throw(const Object& obj, std::string_view key) {
  return need(obj, key, int_type).get_uint64();
}
bool object_get_bool_or_throw(const Object& obj, std::string_view key) {
  return need(obj, key, bool_type).get_bool();
}
double object_get_real_or_throw(const Object& obj, std::string_view key) {
  const Value* v = find(obj, key);
  if (!v || (v->type() != real_type && v->type() != int_type)) fail(key, v, "real");
  return v->get_real();
}
const std::string& object_get_str_or_throw(const Object& obj, std::string_view key) {
  // Only plain strings pass, since a std::string reference is returned; secure strings need
  // object_get_text_or_throw.
  return need(obj, key, str_type).get_str();
}
std::string_view object_get_text_or_throw(const Object& obj, std::string_view key) {
  const Value* v = find(obj, key);
  if (!v || !is_text(*v)) fail(key, v, "string");
  // The view points into obj and stays valid only while that member does.
  return v->get_text();
}
const Object& object_get_object_or_throw(const Object& obj, std::string_view key) {
  return need(obj, key, obj_type).get_obj();
}
const Array& object_get_array_or_throw(const Object& obj, std::string_view key) {
  return need(obj, key, array_type).get_array();
}
const Value& object_get_value_or_throw(const Object& obj, std::string_view key) {
  const Value* v = find(obj, key);
  if (!v) fail(key, v, "value");
  return *v;
}

// These return null both for a missing key and for another type, and they point into obj rather
// than copying.
const std::string* object_get_str(const Object& obj, std::string_view key) {
  const Value* v = find(obj, key);
  return v && v->type() == str_type ? &v->get_str() : nullptr;
}
const Object* object_get_object(const Object& obj, std::string_view key) {
  const Value* v = find(obj, key);
  return v && v->type() == obj_type ? &v->get_obj() : nullptr;
}
const Array* object_get_array(const Object& obj, std::string_view key) {
  const Value* v = find(obj, key);
  return v && v->type() == array_type ? &v->get_array() : nullptr;
}
const Value* object_get_value(const Object& obj, std::string_view key) {
  return find(obj, key);
}

// ---- JSON Pointer ----

bool JSON_Pointer::path(std::string_view text, Path& out) {
  Path tokens;
  // The empty pointer names the whole document and has no tokens; any other pointer must start
  // with '/'.
  if (text.empty()) {
    out.swap(tokens);
    return true;
  }
  if (text[0] != '/') return false;
  size_t pos = 1;
  while (true) {
    size_t slash = text.find('/', pos);
    // Each piece between slashes is one token, so "/" gives one empty token and "/a/" gives "a"
    // then "".
    std::string_view raw =
        text.substr(pos, slash == std::string_view::npos ? text.npos : slash - pos);
    std::string token;
    token.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // Unescaping is a single left-to-right pass: "~1" becomes '/' and "~0" becomes '~', so "~01"
      // gives "~1", not "/". A '~' at the end or before any other character rejects the pointer.
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      if (i + 1 >= raw.size()) return false;
      if (raw[i + 1] == '0')
        token += '~';
      else if (raw[i + 1] == '1')
        token += '/';
      else
        return false;
      ++i;
    }
    tokens.push_back(std::move(token));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // out is swapped in only on success, so a rejected pointer leaves it untouched.
  out.swap(tokens);
  return true;
}

namespace {

const Value* step(const Value* cur, const std::string& token) {
  if (cur->type() == obj_type) {
    auto& o = cur->get_obj();
    auto it = o.find(token);
    return it == o.end() ? nullptr : &it->second;
  }
  if (cur->type() == array_type) {
    auto& a = cur->get_array();
    // Indices must be plain decimal without leading zeros ("0" passes, "01" does not) and at most
    // 18 digits, which keeps them below 10^18. Signs and "-" fail the digit check.
    if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return nullptr;
    size_t idx = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return nullptr;
      idx = idx * 10 + static_cast<size_t>(c - '0');
    }
    return idx < a.size() ? &a[idx] : nullptr;
  }
  // A scalar has no children, so stepping into one fails.
  return nullptr;
}

template <typename Root>
const Value* resolve_text(const Root& root, std::string_view text) {
  JSON_Pointer::Path p;
  if (!JSON_Pointer::path(text, p)) return nullptr;
  return JSON_Pointer::get(root, p);
}

bool store(const Value* v, std::string& target) {
  if (!v || !is_text(*v)) return false;
  target.assign(v->get_text());
  return true;
}
bool store(const Value* v, const char*& target) {
  if (!v || !is_text(*v)) return false;
  // The pointer refers into the stored string and stays valid only while that value lives
  // unchanged.
  target = v->type() == str_type ? v->get_str().c_str() : v->get_secure_str().c_str();
  return true;
}
bool store(const Value* v, const Value*& target) {
  if (!v) return false;
  target = v;
  return true;
}

}  // namespace

const Value* JSON_Pointer::get(const Value& root, const Path& path) {
  const Value* cur = &root;
  for (auto& token : path) {
    cur = step(cur, token);
    if (!cur) return nullptr;
  }
  return cur;
}

const Value* JSON_Pointer::get(const Object& root, const Path& path) {
  if (path.empty()) return nullptr;  // the object itself is not a stored Value
  // The first token is looked up in root directly; later tokens step through stored Values as in
  // the Value form.
  auto it = root.find(path[0]);
  if (it == root.end()) return nullptr;
  const Value* cur = &it->second;
  for (size_t i = 1; i < path.size(); ++i) {
    cur = step(cur, path[i]);
    if (!cur) return nullptr;
  }
  return cur;
}

bool JSON_Pointer::get(const Value& root, std::string_view text, std::string& target) {
  return store(resolve_text(root, text), target);
}
bool JSON_Pointer::get(const Value& root, std::string_view text, const char*& target) {
  return store(resolve_text(root, text), target);
}
bool JSON_Pointer::get(const Value& root, std::string_view text, const Value*& target) {
  return store(resolve_text(root, text), target);
}
bool JSON_Pointer::get(const Object& root, std::string_view text, std::string& target) {
  return store(resolve_text(root, text), target);
}
bool JSON_Pointer::get(const Object& root, std::string_view text, const char*& target) {
  return store(resolve_text(root, text), target);
}
bool JSON_Pointer::get(const Object& root, std::string_view text, const Value*& target) {
  return store(resolve_text(root, text), target);
}

}  // namespace json_spirit

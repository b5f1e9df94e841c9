// Binding records to JSON objects.
//
// A record loads itself with `bool operator<<(const json_spirit::Object&)`
// (never throws; logs its own failure) and dumps itself with
// `void operator>>(json_spirit::Object&) const`. A loader is one chain of
// bindings in key order inside load_guarded():
//
//   bool User::operator<<(const Object& obj) {
//     return CNWARE_LOAD("Failed to load user, details: %s.\n", [&] {
//       const Array* roles = nullptr;
//       extract_or_throw(obj)("id", id)("name", name, FG_NOTHROW)("roles", roles, FG_NOTHROW);
//       if (roles) trans_array_to_throw(this->roles, *roles);
//     });
//   }
//   void User::operator>>(Object& obj) const {
//     insert(obj)("id", id)("name", name | skip_empty)("roles", dump_items(roles) | skip_empty);
//   }
//
// Extractors in throwing mode bind required members (absent key or another
// kind raises); in non-throwing mode optional ones (the member is left as it
// was). Integers: signed members read a 64-bit signed integer and narrow it;
// unsigned members read a 64-bit unsigned integer and keep the member's low
// bits; enumerations read an unsigned integer and cast it unchecked.
// Pointer members bind to the stored value without copying (null when an
// optional key is absent).
//
// All helpers are stateless or hold references; use them on one thread.
#pragma once

#include "json/json_spirit.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json_spirit {

namespace binding_detail {

template <typename T, typename = void>
struct is_loadable : std::false_type {};
template <typename T>
struct is_loadable<T, std::void_t<decltype(std::declval<T&>() << std::declval<const Object&>())>>
    : std::true_type {};

template <typename T, typename = void>
struct is_dumpable : std::false_type {};
template <typename T>
struct is_dumpable<T, std::void_t<decltype(std::declval<const T&>() >> std::declval<Object&>())>>
    : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Binds one scalar member from obj[key]; returns true when the key was bound.
template <typename T>
void bind_value(const Object& obj, std::string_view key, T& member, bool required) {
  if constexpr (std::is_same_v<T, bool>) {
    if (required)
      member = object_get_bool_or_throw(obj, key);
    else
      object_get(obj, key, member);
  } else if constexpr (std::is_enum_v<T>) {
    uint64_t v = 0;
    if (required)
      member = static_cast<T>(object_get_uint64_or_throw(obj, key));
    else if (object_get(obj, key, v))
      member = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    if (required)
      member = static_cast<T>(object_get_int64_or_throw(obj, key));
    else if (object_get(obj, key, v))
      member = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t v = 0;
    if (required)
      member = static_cast<T>(object_get_uint64_or_throw(obj, key));
    else if (object_get(obj, key, v))
      member = static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (required)
      member = static_cast<T>(object_get_real_or_throw(obj, key));
    else if (object_get(obj, key, v))
      member = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (required)
      member.assign(object_get_text_or_throw(obj, key));
    else
      object_get(obj, key, member);
  } else if constexpr (std::is_same_v<T, Secure_String>) {
    if (required) {
      std::string_view s = object_get_text_or_throw(obj, key);
      member.assign(s.data(), s.size());
    } else {
      object_get(obj, key, member);
    }
  } else if constexpr (std::is_same_v<T, Object>) {
    if (required)
      member = object_get_object_or_throw(obj, key);
    else
      object_get(obj, key, member);
  } else if constexpr (std::is_same_v<T, Array>) {
    if (required)
      member = object_get_array_or_throw(obj, key);
    else
      object_get(obj, key, member);
  } else if constexpr (std::is_same_v<T, Value>) {
    if (required)
      member = object_get_value_or_throw(obj, key);
    else if (const Value* v = object_get_value(obj, key))
      member = *v;
  } else {
    static_assert(sizeof(T) == 0, "no JSON binding for this member type");
  }
}

// Pointer members: bind to the stored value (null when optional and absent).
inline void bind_pointer(const Object& obj, std::string_view key, const std::string*& p,
                         bool required) {
  p = required ? &object_get_str_or_throw(obj, key) : object_get_str(obj, key);
}
inline void bind_pointer(const Object& obj, std::string_view key, const char*& p, bool required) {
  const std::string* s = required ? &object_get_str_or_throw(obj, key) : object_get_str(obj, key);
  p = s ? s->c_str() : nullptr;
}
inline void bind_pointer(const Object& obj, std::string_view key, const Object*& p, bool required) {
  p = required ? &object_get_object_or_throw(obj, key) : object_get_object(obj, key);
}
inline void bind_pointer(const Object& obj, std::string_view key, const Array*& p, bool required) {
  p = required ? &object_get_array_or_throw(obj, key) : object_get_array(obj, key);
}
inline void bind_pointer(const Object& obj, std::string_view key, const Value*& p, bool required) {
  p = required ? &object_get_value_or_throw(obj, key) : object_get_value(obj, key);
}

}  // namespace binding_detail

// The chaining extractor over a read-only object (see the file comment).
class Extractor {
 public:
  Extractor(const Object& obj, int flags) : obj_(obj), flags_(flags) {}

  template <typename T>
  Extractor& operator()(std::string_view key, T& member) {
    return (*this)(key, member, flags_);
  }
  template <typename T>
  Extractor& operator()(std::string_view key, T& member, int flags) {
    bool required = (flags & FG_THROW) != 0;
    if constexpr (std::is_pointer_v<T>)
      binding_detail::bind_pointer(obj_, key, member, required);
    else
      binding_detail::bind_value(obj_, key, member, required);
    return *this;
  }

  const Object& object() const { return obj_; }
  int flags() const { return flags_; }

 private:
  const Object& obj_;
  int flags_;
};

// The extractor over a mutable object: pointer members may be non-const.
class Mutable_Extractor {
 public:
  Mutable_Extractor(Object& obj, int flags) : obj_(obj), flags_(flags) {}

  template <typename T>
  Mutable_Extractor& operator()(std::string_view key, T& member) {
    return (*this)(key, member, flags_);
  }
  template <typename T>
  Mutable_Extractor& operator()(std::string_view key, T& member, int flags) {
    bool required = (flags & FG_THROW) != 0;
    if constexpr (std::is_pointer_v<T> && !std::is_const_v<std::remove_pointer_t<T>>) {
      using Target = std::remove_pointer_t<T>;
      const Target* p = nullptr;
      binding_detail::bind_pointer(obj_, key, p, required);
      member = const_cast<Target*>(p);  // obj_ is mutable, so its values are too
    } else if constexpr (std::is_pointer_v<T>) {
      binding_detail::bind_pointer(obj_, key, member, required);
    } else {
      binding_detail::bind_value(obj_, key, member, required);
    }
    return *this;
  }

 private:
  Object& obj_;
  int flags_;
};

inline Extractor extract(const Object& obj) {
  return Extractor(obj, FG_NOTHROW);
}
inline Extractor extract_or_throw(const Object& obj) {
  return Extractor(obj, FG_THROW);
}
inline Mutable_Extractor extract(Object& obj) {
  return Mutable_Extractor(obj, FG_NOTHROW);
}
inline Mutable_Extractor extract_or_throw(Object& obj) {
  return Mutable_Extractor(obj, FG_THROW);
}

// JSON Pointer extractor over a document: resolves paths such as
// "/data/taskId" relative to its current root. chroot() moves the root; a
// chroot that does not resolve leaves the extractor broken
// (FG_BRK_UNT_CHROOT) until the next successful chroot: in throwing mode every
// lookup then raises std::domain_error, otherwise lookups do nothing.
class Pointer_Extractor {
 public:
  Pointer_Extractor(const Object& doc, int flags) : doc_(doc), flags_(flags) {}

  Pointer_Extractor& operator()(std::string_view path, std::string& target) {
    return (*this)(path, target, flags_ & FG_THROW);
  }
  Pointer_Extractor& operator()(std::string_view path, std::string& target, int flags);
  Pointer_Extractor& operator()(std::string_view path, const char*& target) {
    return (*this)(path, target, flags_ & FG_THROW);
  }
  Pointer_Extractor& operator()(std::string_view path, const char*& target, int flags);
  Pointer_Extractor& operator()(std::string_view path, const Value*& target) {
    return (*this)(path, target, flags_ & FG_THROW);
  }
  Pointer_Extractor& operator()(std::string_view path, const Value*& target, int flags);

  Pointer_Extractor& chroot(std::string_view path) { return chroot(path, flags_ & FG_THROW); }
  Pointer_Extractor& chroot(std::string_view path, int flags);

  bool broken() const { return (flags_ & FG_BRK_UNT_CHROOT) != 0; }
  const std::string& root_path() const { return root_path_; }

 private:
  // The value at path, or null; raises in throwing mode when broken or absent.
  const Value* resolve(std::string_view path, int flags, bool (*accept)(const Value&));
  [[noreturn]] void raise(std::string_view path) const;

  const Object& doc_;
  const Value* root_ = nullptr;  // null: the document itself
  std::string root_path_;
  int flags_;
};

inline Pointer_Extractor pextract(const Object& doc) {
  return Pointer_Extractor(doc, FG_NOTHROW);
}
inline Pointer_Extractor pextract_or_throw(const Object& doc) {
  return Pointer_Extractor(doc, FG_THROW);
}

// ---- building objects ----

// Tags: `value | skip_if(cond)` is written only when cond is false;
// `value | skip_empty` (a string, array or list) only when not empty.
struct Skip_If {
  bool skip;
};
inline Skip_If skip_if(bool condition) {
  return Skip_If{condition};
}
struct Skip_Empty {};
constexpr Skip_Empty skip_empty{};

template <typename T>
struct Skippable {
  const T& value;
  bool skip;
};
template <typename T>
Skippable<T> operator|(const T& value, Skip_If tag) {
  return Skippable<T>{value, tag.skip};
}
template <typename T>
Skippable<T> operator|(const T& value, Skip_Empty) {
  return Skippable<T>{value, value.empty()};
}

// Converts a member to a JSON value: scalars, strings, enumerations (their
// number), records (a new object they dump into), lists of records or of
// strings (arrays).
template <typename T>
Value to_value(const T& v) {
  using namespace binding_detail;
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_enum_v<T>) {
    return Value(static_cast<long long>(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<long long>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return Value(static_cast<unsigned long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (is_dumpable<T>::value) {
    Object o;
    v >> o;
    return Value(std::move(o));
  } else if constexpr (is_vector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (auto& e : v) a.push_back(to_value(e));
    return Value(std::move(a));
  } else {
    return Value(v);
  }
}

class Object_Inserter {
 public:
  explicit Object_Inserter(Object& obj) : obj_(obj) {}

  // Stores the value under key, replacing a previous value.
  template <typename T>
  Object_Inserter& operator()(std::string_view key, const T& value) {
    obj_.set(key, to_value(value));
    return *this;
  }
  template <typename T>
  Object_Inserter& operator()(std::string_view key, const Skippable<T>& tagged) {
    if (!tagged.skip) obj_.set(key, to_value(tagged.value));
    return *this;
  }
  Object_Inserter& operator()(std::string_view key, const char* value) {
    obj_.set(key, Value(value));
    return *this;
  }
  Object_Inserter& operator()(std::string_view key, Value&& value) {
    obj_.set(key, std::move(value));
    return *this;
  }

  Object& object() { return obj_; }

 private:
  Object& obj_;
};

inline Object_Inserter insert(Object& obj) {
  return Object_Inserter(obj);
}

// Builds a new object from (key, value) pairs: Object_Maker()("a", 1)("b", "x").
class Object_Maker {
 public:
  template <typename T>
  Object_Maker& operator()(std::string_view key, const T& value) {
    Object_Inserter ins(obj_);
    ins(key, value);
    return *this;
  }
  Object_Maker& operator()(std::string_view key, Value&& value) {
    obj_.set(key, std::move(value));
    return *this;
  }
  Object& object() { return obj_; }
  Object take() { return std::move(obj_); }
  operator Value() const& { return Value(obj_); }
  operator Value() && { return Value(std::move(obj_)); }
  operator Object() const& { return obj_; }
  operator Object() && { return std::move(obj_); }

 private:
  Object obj_;
};

// Builds an array: Array_Maker()(1)("x"), or Array_Maker(list_of_strings).
class Array_Maker {
 public:
  Array_Maker() = default;
  template <typename Range>
  explicit Array_Maker(const Range& strings) {
    for (auto& s : strings) arr_.push_back(Value(s));
  }
  template <typename T>
  Array_Maker& operator()(const T& value) {
    arr_.push_back(to_value(value));
    return *this;
  }
  Array_Maker& operator()(const char* value) {
    arr_.push_back(Value(value));
    return *this;
  }
  Array& array() { return arr_; }
  Array take() { return std::move(arr_); }
  operator Value() const& { return Value(arr_); }
  operator Value() && { return Value(std::move(arr_)); }
  operator Array() const& { return arr_; }
  operator Array() && { return std::move(arr_); }

 private:
  Array arr_;
};

// The value's object, after replacing a non-object value by an empty object.
Object& to_object(Value& value);
// Replaces the value by a new empty object and returns it.
Object& to_new_object(Value& value);
Array& to_array(Value& value);
Array& to_new_array(Value& value);
// Replaces the value by {key: array}.
void params_to_object(Value& value, std::string_view key, Array array);

// ---- filters over arrays: `array | get_obj`, `array | get_str` ----

struct Get_Obj {};
struct Get_Str {};
constexpr Get_Obj get_obj{};
constexpr Get_Str get_str{};

// A forward range over the elements of one kind, skipping the others.
template <Value_type KIND, typename Elem>
class Kind_Range {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Elem;
    using difference_type = std::ptrdiff_t;
    using pointer = const Elem*;
    using reference = const Elem&;

    iterator(Array::const_iterator it, Array::const_iterator end) : it_(it), end_(end) { skip(); }
    reference operator*() const {
      if constexpr (KIND == obj_type)
        return it_->get_obj();
      else
        return it_->get_str();
    }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++it_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const iterator& o) const { return it_ == o.it_; }
    bool operator!=(const iterator& o) const { return it_ != o.it_; }

   private:
    void skip() {
      while (it_ != end_ && it_->type() != KIND) ++it_;
    }
    Array::const_iterator it_, end_;
  };

  explicit Kind_Range(const Array& a) : a_(a) {}
  iterator begin() const { return iterator(a_.begin(), a_.end()); }
  iterator end() const { return iterator(a_.end(), a_.end()); }
  size_t size() const {
    size_t n = 0;
    for (auto it = begin(); it != end(); ++it) ++n;
    return n;
  }
  bool empty() const { return begin() == end(); }

 private:
  const Array& a_;
};

inline Kind_Range<obj_type, Object> operator|(const Array& a, Get_Obj) {
  return Kind_Range<obj_type, Object>(a);
}
inline Kind_Range<str_type, std::string> operator|(const Array& a, Get_Str) {
  return Kind_Range<str_type, std::string>(a);
}

// Reserves room for size_hint more elements, then appends the range.
template <typename List, typename Range>
void push_back(List& list, const Range& range, size_t size_hint) {
  list.reserve(list.size() + size_hint);
  list.insert(list.end(), range.begin(), range.end());
}

}  // namespace json_spirit

namespace cnware {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// Appends every object element of the array, loaded into a fresh record;
// an element that fails to load raises std::domain_error("Failed to load
// elem content from JSON") (its loader has logged why). Other kinds are
// skipped.
template <typename R>
void trans_array_to_throw(std::vector<R>& list, const Array& array) {
  if constexpr (std::is_same_v<R, std::string>) {
    for (auto& s : array | json_spirit::get_str) list.push_back(s);
  } else {
    for (auto& o : array | json_spirit::get_obj) {
      R r;
      if (!(r << o)) throw std::domain_error("Failed to load elem content from JSON");
      list.push_back(std::move(r));
    }
  }
}

// An array of each record dumped into a new object (or of the strings).
template <typename R>
Array dump_items(const std::vector<R>& list) {
  Array a;
  a.reserve(list.size());
  for (auto& r : list) a.push_back(json_spirit::to_value(r));
  return a;
}

template <typename R, typename Pred>
Array dump_items_if(const std::vector<R>& list, Pred pred) {
  Array a;
  for (auto& r : list)
    if (pred(r)) a.push_back(json_spirit::to_value(r));
  return a;
}

// Loads a required nested record: when obj is set and not empty the record
// loads from it; the result does not change the outer load (a nested
// failure is logged by the nested loader only).
template <typename R>
void load_nested(R& member, const Object* obj) {
  if (obj && !obj->empty()) (void)(member << *obj);
}

// Loads an optional nested record: absent key leaves it unset and succeeds;
// present, it is set to a default record that loads from the object, and
// that load's result is returned.
template <typename R>
bool load_optional(std::optional<R>& member, const Object* obj) {
  if (!obj) return true;
  member.emplace();
  return *member << *obj;
}

// Reads a password value: a string gives its text, a secure string its secure
// text; any other kind logs "Invalid secret value type: %d.\n" and fails.
bool load_secret(const Value& value, json_spirit::Secure_String& password);

// Logs a record's load failure at error level with the caller's location.
void log_load_failure(const char* file, int line, const char* message, const char* details);

// Runs a record's bindings; any std::exception they raise is logged with the
// record's message (its %s gets the details) and turns into false.
template <typename F>
bool load_guarded(const char* file, int line, const char* message, F&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log_load_failure(file, line, message, e.what());
    return false;
  } catch (...) {
    log_load_failure(file, line, message, "unknown error");
    return false;
  }
}

}  // namespace cnware

#define CNWARE_LOAD(message, body) ::cnware::load_guarded(__FILE__, __LINE__, message, body)

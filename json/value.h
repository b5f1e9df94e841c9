// The JSON value model.
//
// A Value is one of: object, array, string, secure string, boolean, integer,
// real or null (Value_type numbers them 0..7). Objects keep their keys unique
// and sorted; integers hold every signed and every unsigned 64-bit value (a
// value above INT64_MAX stays unsigned). A secure string wipes its storage
// when released or overwritten; it is written to JSON text as a plain string
// and never shown by debug or log helpers.
//
// Values are not synchronised: share a const Value between threads freely,
// mutate from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json_spirit {

enum Value_type {
  obj_type = 0,
  array_type = 1,
  str_type = 2,
  secure_str_type = 3,
  bool_type = 4,
  int_type = 5,
  real_type = 6,
  null_type = 7
};

// Extraction flags of the record binding layer.
enum Flag { FG_NOTHROW = 0, FG_THROW = 1, FG_BRK_UNT_CHROOT = 2 };

// Name of a kind, for error texts: "object", "array", "string", ...
const char* type_name(Value_type t);

// A string whose bytes are wiped (explicit_bzero) before its storage is
// released or reused. Copies wipe their own storage too; a move hands the
// storage over without copying the bytes.
class Secure_String {
 public:
  Secure_String() = default;
  Secure_String(std::string_view s) { assign(s.data(), s.size()); }
  Secure_String(const char* s) { assign(s, s ? std::char_traits<char>::length(s) : 0); }
  Secure_String(const char* s, size_t n) { assign(s, n); }
  Secure_String(const Secure_String& o) { assign(o.data_, o.size_); }
  Secure_String(Secure_String&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  Secure_String& operator=(const Secure_String& o) {
    if (this != &o) assign(o.data_, o.size_);
    return *this;
  }
  Secure_String& operator=(Secure_String&& o) noexcept {
    if (this != &o) {
      release();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~Secure_String() { release(); }

  // Replaces the content; the old bytes are wiped first.
  void assign(const char* s, size_t n);
  void clear() { release(); }
  void append(const char* s, size_t n);

  const char* data() const { return data_ ? data_ : ""; }
  const char* c_str() const { return data(); }
  size_t size() const { return size_; }
  size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data(), size_); }
  // A plain copy; the caller owns wiping it. Prefer view().
  std::string str() const { return std::string(data(), size_); }

  bool operator==(const Secure_String& o) const { return view() == o.view(); }
  bool operator!=(const Secure_String& o) const { return !(*this == o); }

  // Bytes of storage held (0 when none); an overwrite that fits reuses it.
  size_t capacity() const { return cap_; }

  // Test seam: when set, called with every buffer and its capacity after it
  // has been wiped and just before it is freed. Null turns it off.
  using Release_Hook = void (*)(const char* data, size_t capacity);
  static void set_release_hook(Release_Hook hook);

 private:
  void release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class Value;
class Object;
using Array = std::vector<Value>;

class Value {
 public:
  Value() noexcept : type_(null_type) { u_.i = 0; }
  Value(const Object& o);
  Value(Object&& o);
  Value(const Array& a);
  Value(Array&& a);
  Value(const std::string& s) : type_(str_type) { new (&u_.s) std::string(s); }
  Value(std::string&& s) : type_(str_type) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : type_(str_type) { new (&u_.s) std::string(s); }
  Value(const char* s) : type_(str_type) { new (&u_.s) std::string(s ? s : ""); }
  Value(const Secure_String& s) : type_(secure_str_type) { new (u_.box) Secure_String(s); }
  Value(Secure_String&& s) : type_(secure_str_type) { new (u_.box) Secure_String(std::move(s)); }
  Value(bool b) : type_(bool_type) { u_.b = b; }
  Value(int i) : type_(int_type) { u_.i = i; }
  Value(long i) : type_(int_type) { u_.i = i; }
  Value(long long i) : type_(int_type) { u_.i = i; }
  Value(unsigned u) : type_(int_type) { u_.i = u; }
  Value(unsigned long u) { set_uint(u); }
  Value(unsigned long long u) { set_uint(u); }
  Value(double d) : type_(real_type) { u_.r = d; }
  Value(const Value& o) { copy_from(o); }
  Value(Value&& o) noexcept { move_from(std::move(o)); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      destroy();
      move_from(std::move(tmp));
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      destroy();
      move_from(std::move(o));
    }
    return *this;
  }
  ~Value() { destroy(); }

  Value_type type() const { return type_; }
  bool is_null() const { return type_ == null_type; }
  // True for an integer above INT64_MAX (kept unsigned).
  bool is_uint64() const { return type_ == int_type && unsigned_; }

  // Typed access; each throws std::runtime_error when the value is of
  // another kind. get_real accepts integers; get_str accepts only plain
  // strings, get_secure_str only secure strings. Integer access converts the
  // stored 64 bits the way the record layer wants them: get_int keeps the low
  // 32 bits, get_int64 of a value above INT64_MAX and get_uint64 of a
  // negative value give the two's-complement reading (use is_uint64() to
  // tell the two apart).
  const Object& get_obj() const;
  Object& get_obj();
  const Array& get_array() const;
  Array& get_array();
  const std::string& get_str() const;
  std::string& get_str();
  const Secure_String& get_secure_str() const;
  bool get_bool() const;
  int get_int() const;
  int64_t get_int64() const;
  uint64_t get_uint64() const;
  double get_real() const;
  // The text of a string or secure string (a view of the stored bytes).
  std::string_view get_text() const;

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

  static const Value null;

 private:
  void set_uint(unsigned long long u) {
    type_ = int_type;
    u_.u = u;
    unsigned_ = u > static_cast<unsigned long long>(INT64_MAX);
  }
  [[noreturn]] void type_error(Value_type wanted) const;
  void destroy() noexcept;
  void copy_from(const Value& o);
  void move_from(Value&& o) noexcept;
  // The Object, Array or Secure_String held in place (defined below, where
  // Object is complete).
  Object* object_ptr();
  const Object* object_ptr() const;
  Array* array_ptr();
  const Array* array_ptr() const;
  Secure_String* secure_ptr();
  const Secure_String* secure_ptr() const;

  Value_type type_;
  bool unsigned_ = false;
  union U {
    U() {}
    ~U() {}
    bool b;
    int64_t i;
    uint64_t u;
    double r;
    std::string s;
    // An Object, Array or Secure_String in place: each is three pointers.
    alignas(std::vector<int>) unsigned char box[sizeof(std::vector<int>)];
  } u_;
};

// An ordered map from key to Value with unique keys, stored as a vector
// sorted by key (fast to build from parsed text, compact to walk).
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Object() = default;
  Object(std::initializer_list<value_type> init);

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(size_t n) { items_.reserve(n); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  // The value under key, inserting null first when absent.
  Value& operator[](std::string_view key);
  // Throws std::out_of_range when absent.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  // Inserts when absent (like std::map::insert); never replaces.
  std::pair<iterator, bool> insert(value_type item);
  std::pair<iterator, bool> emplace(std::string key, Value value) {
    return insert(value_type(std::move(key), std::move(value)));
  }
  // Stores value under key, replacing a previous one.
  Value& set(std::string_view key, Value value);
  size_t erase(std::string_view key);
  iterator erase(const_iterator pos) { return items_.erase(pos); }

  bool operator==(const Object& o) const { return items_ == o.items_; }
  bool operator!=(const Object& o) const { return !(*this == o); }

  // Bulk building (parsers): append in any order, then finish() sorts once;
  // of equal keys the one appended last stays.
  void append_unsorted(std::string key, Value value) {
    items_.emplace_back(std::move(key), std::move(value));
  }
  void finish();
  // Replaces the content by the items of [first, last), moved out, given in
  // any order; of equal keys the later one stays. Allocates exactly once.
  void assign_unsorted(value_type* first, value_type* last);
  // Takes items meant to be sorted by key without repeats (a parser that
  // sorted them already); they are checked, and sorted when they are not.
  void assign_sorted(std::vector<value_type>&& items);

 private:
  std::vector<value_type> items_;
};

// Debug printing: the value as compact JSON with every secure string shown
// as "***" (see debug_text in read_write.h); a Secure_String prints as ***.
std::ostream& operator<<(std::ostream& os, const Value& value);
std::ostream& operator<<(std::ostream& os, const Secure_String& s);

// json_spirit's names for the same types.
using mValue = Value;
using mObject = Object;
using mArray = Array;

// ---- inline parts that need Object complete ----

static_assert(sizeof(Object) <= sizeof(std::vector<int>) &&
              alignof(Object) <= alignof(std::vector<int>));
static_assert(sizeof(Array) <= sizeof(std::vector<int>) &&
              alignof(Array) <= alignof(std::vector<int>));
static_assert(sizeof(Secure_String) <= sizeof(std::vector<int>) &&
              alignof(Secure_String) <= alignof(std::vector<int>));

inline Object* Value::object_ptr() {
  return std::launder(reinterpret_cast<Object*>(u_.box));
}
inline const Object* Value::object_ptr() const {
  return std::launder(reinterpret_cast<const Object*>(u_.box));
}
inline Array* Value::array_ptr() {
  return std::launder(reinterpret_cast<Array*>(u_.box));
}
inline const Array* Value::array_ptr() const {
  return std::launder(reinterpret_cast<const Array*>(u_.box));
}
inline Secure_String* Value::secure_ptr() {
  return std::launder(reinterpret_cast<Secure_String*>(u_.box));
}
inline const Secure_String* Value::secure_ptr() const {
  return std::launder(reinterpret_cast<const Secure_String*>(u_.box));
}

inline Value::Value(const Object& o) : type_(obj_type) {
  new (u_.box) Object(o);
}
inline Value::Value(Object&& o) : type_(obj_type) {
  new (u_.box) Object(std::move(o));
}
inline Value::Value(const Array& a) : type_(array_type) {
  new (u_.box) Array(a);
}
inline Value::Value(Array&& a) : type_(array_type) {
  new (u_.box) Array(std::move(a));
}

inline const Object& Value::get_obj() const {
  if (type_ != obj_type) type_error(obj_type);
  return *object_ptr();
}
inline Object& Value::get_obj() {
  if (type_ != obj_type) type_error(obj_type);
  return *object_ptr();
}
inline const Array& Value::get_array() const {
  if (type_ != array_type) type_error(array_type);
  return *array_ptr();
}
inline Array& Value::get_array() {
  if (type_ != array_type) type_error(array_type);
  return *array_ptr();
}
inline const std::string& Value::get_str() const {
  if (type_ != str_type) type_error(str_type);
  return u_.s;
}
inline std::string& Value::get_str() {
  if (type_ != str_type) type_error(str_type);
  return u_.s;
}
inline const Secure_String& Value::get_secure_str() const {
  if (type_ != secure_str_type) type_error(secure_str_type);
  return *secure_ptr();
}
inline bool Value::get_bool() const {
  if (type_ != bool_type) type_error(bool_type);
  return u_.b;
}
inline int64_t Value::get_int64() const {
  if (type_ != int_type) type_error(int_type);
  return u_.i;
}
inline int Value::get_int() const {
  return static_cast<int>(get_int64());
}
inline uint64_t Value::get_uint64() const {
  if (type_ != int_type) type_error(int_type);
  return u_.u;
}
inline double Value::get_real() const {
  if (type_ == real_type) return u_.r;
  if (type_ == int_type) return unsigned_ ? static_cast<double>(u_.u) : static_cast<double>(u_.i);
  type_error(real_type);
}
inline std::string_view Value::get_text() const {
  if (type_ == str_type) return u_.s;
  if (type_ == secure_str_type) return secure_ptr()->view();
  type_error(str_type);
}

[[gnu::always_inline]] inline void Value::destroy() noexcept {
  if (type_ >= bool_type) {  // scalars own nothing
    type_ = null_type;
    unsigned_ = false;
    return;
  }
  switch (type_) {
    case obj_type:
      object_ptr()->~Object();
      break;
    case array_type:
      array_ptr()->~Array();
      break;
    case str_type:
      u_.s.~basic_string();
      break;
    default:
      secure_ptr()->~Secure_String();
      break;
  }
  type_ = null_type;
  unsigned_ = false;
}

[[gnu::always_inline]] inline void Value::move_from(Value&& o) noexcept {
  type_ = o.type_;
  unsigned_ = o.unsigned_;
  switch (type_) {
    case obj_type:
      new (u_.box) Object(std::move(*o.object_ptr()));
      o.object_ptr()->~Object();
      break;
    case array_type:
      new (u_.box) Array(std::move(*o.array_ptr()));
      o.array_ptr()->~Array();
      break;
    case str_type:
      new (&u_.s) std::string(std::move(o.u_.s));
      o.u_.s.~basic_string();
      break;
    case secure_str_type:
      new (u_.box) Secure_String(std::move(*o.secure_ptr()));
      o.secure_ptr()->~Secure_String();
      break;
    default:
      u_.u = o.u_.u;
      break;
  }
  o.type_ = null_type;
  o.unsigned_ = false;
}

}  // namespace json_spirit

/*
 * Implements the out-of-line parts of the value model: kind names for errors, the wiping storage
 * of Secure_String, copying and comparing Values, and the Object lookups. An Object keeps items_
 * as a vector sorted by key, so find, operator[], insert and erase binary-search it with key_less
 * first; the bulk builders check order and sort only through detail::key_order. One release hook
 * serves every Secure_String.
 */
#include "json/value.h"

#include "json/key_order.h"

#include <string.h>
#include <algorithm>
#include <atomic>
#include <cstring>

namespace json_spirit {

const Value Value::null;

const char* type_name(Value_type t) {
  switch (t) {
    case obj_type:
      return "object";
    case array_type:
      return "array";
    case str_type:
      return "string";
    case secure_str_type:
      return "secure string";
    case bool_type:
      return "boolean";
    case int_type:
      return "integer";
    case real_type:
      return "real";
    case null_type:
      return "null";
  }
  return "unknown";
}

// ---- Secure_String ----

namespace {
// One hook for every Secure_String in the process; atomic, so setting it and loading it from other
// threads do not race.
std::atomic<Secure_String::Release_Hook> release_hook{nullptr};
}

void Secure_String::set_release_hook(Release_Hook hook) {
  release_hook.store(hook);
}

void Secure_String::release() {
  // All cap_ bytes are wiped, not only size_, and the hook sees the buffer after wiping and before
  // delete[].
  if (data_) {
    explicit_bzero(data_, cap_);
    if (Release_Hook hook = release_hook.load(std::memory_order_relaxed)) hook(data_, cap_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = cap_ = 0;
}

void Secure_String::assign(const char* s, size_t n) {
  // Reuse the buffer only when n bytes plus the NUL fit and s lies outside it, since the wipe
  // would erase the source first; with cap_ 16, 15 bytes reuse it and 16 allocate 17.
  if (data_ && n < cap_ && (s < data_ || s >= data_ + cap_)) {
    explicit_bzero(data_, cap_);
    if (n) memcpy(data_, s, n);
    data_[n] = '\0';
    size_ = n;
    return;
  }
  // The copy is made before release(), so s may point into the old buffer.
  char* fresh = new char[n + 1];
  if (n) memcpy(fresh, s, n);
  fresh[n] = '\0';
  release();
  data_ = fresh;
  size_ = n;
  cap_ = n + 1;
}

void Secure_String::append(const char* s, size_t n) {
  // Fits when size_ + n + 1 <= cap_; an empty string has cap_ 0, so data_ is never written while
  // null.
  if (size_ + n < cap_) {
    if (n) memcpy(data_ + size_, s, n);
    size_ += n;
    data_[size_] = '\0';
    return;
  }
  // Twice the capacity or the exact need: cap_ 8 holding 7 bytes plus 3 more gives 16.
  size_t cap = std::max(cap_ * 2, size_ + n + 1);
  char* fresh = new char[cap];
  if (size_) memcpy(fresh, data_, size_);
  if (n) memcpy(fresh + size_, s, n);
  size_t size = size_ + n;
  fresh[size] = '\0';
  release();
  data_ = fresh;
  size_ = size;
  cap_ = cap;
}

// ---- Value ----

void Value::type_error(Value_type wanted) const {
  throw std::runtime_error(
      std::string("value is ") +
      (type_ == int_type || type_ == obj_type || type_ == array_type ? "an " : "a ") +
      type_name(type_) + ", not " + type_name(wanted));
}

// Constructs in place without destroying first; the default branch copies the 8 union bytes that
// hold bool, integer, real or null.
void Value::copy_from(const Value& o) {
  type_ = o.type_;
  unsigned_ = o.unsigned_;
  switch (type_) {
    case obj_type:
      new (u_.box) Object(*o.object_ptr());
      break;
    case array_type:
      new (u_.box) Array(*o.array_ptr());
      break;
    case str_type:
      new (&u_.s) std::string(o.u_.s);
      break;
    case secure_str_type:
      new (u_.box) Secure_String(*o.secure_ptr());
      break;
    default:
      u_.u = o.u_.u;
      break;
  }
}

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case obj_type:
      return *object_ptr() == *o.object_ptr();
    case array_type:
      return *array_ptr() == *o.array_ptr();
    case str_type:
      return u_.s == o.u_.s;
    case secure_str_type:
      return *secure_ptr() == *o.secure_ptr();
    case bool_type:
      return u_.b == o.u_.b;
    case int_type:
      // Comparing unsigned_ too keeps 2^63 (unsigned) apart from INT64_MIN, which share the same
      // 64 bits; 1 and 1.0 differ by type.
      return unsigned_ == o.unsigned_ && u_.i == o.u_.i;
    case real_type:
      return u_.r == o.u_.r;
    case null_type:
      return true;
  }
  return false;
}

// ---- Object ----

namespace {
// Keys are short and mostly differ in their first bytes: a byte loop beats a
// call to memcmp for each probe of the binary search.
inline bool key_less(std::string_view a, std::string_view b) {
  // Unsigned byte order with the shorter prefix first ("ab" < "abc"), the same order as
  // std::string's <, which assign_unsorted uses to check order.
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

struct Key_Less {
  // Compares a stored item against a string_view key without building a std::string.
  bool operator()(const Object::value_type& a, std::string_view b) const {
    return key_less(a.first, b);
  }
};
}  // namespace

Object::Object(std::initializer_list<value_type> init) {
  for (auto& kv : init) set(kv.first, kv.second);
}

Object::iterator Object::find(std::string_view key) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key, Key_Less());
  // lower_bound gives the insertion point; only an equal key there is a hit.
  return it != items_.end() && it->first == key ? it : items_.end();
}

Object::const_iterator Object::find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key, Key_Less());
  return it != items_.end() && it->first == key ? it : items_.end();
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(items_.begin(), items_.end(), key, Key_Less());
  if (it != items_.end() && it->first == key) return it->second;
  // Inserting at the lower_bound position keeps items_ sorted; like any vector insert it can
  // invalidate references to other values of this object.
  return items_.emplace(it, std::string(key), Value())->second;
}

const Value& Object::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no key '" + std::string(key) + "'");
  return it->second;
}

Value& Object::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no key '" + std::string(key) + "'");
  return it->second;
}

std::pair<Object::iterator, bool> Object::insert(value_type item) {
  auto it = std::lower_bound(items_.begin(), items_.end(), item.first, Key_Less());
  if (it != items_.end() && it->first == item.first) return {it, false};
  return {items_.insert(it, std::move(item)), true};
}

Value& Object::set(std::string_view key, Value value) {
  Value& slot = (*this)[key];
  slot = std::move(value);
  return slot;
}

size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  items_.erase(it);
  return 1;
}

void Object::assign_unsorted(value_type* first, value_type* last) {
  size_t n = static_cast<size_t>(last - first);
  std::vector<value_type> out;
  bool sorted = true;
  // Strict <, so repeated keys count as unsorted and go through key_order, which settles
  // duplicates.
  for (size_t i = 1; i < n && sorted; ++i) sorted = first[i - 1].first < first[i].first;
  if (sorted) {
    out.reserve(n);
    for (value_type* p = first; p != last; ++p) out.push_back(std::move(*p));
    items_.swap(out);
    return;
  }
  std::vector<std::string_view> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = first[i].first;
  const std::vector<uint32_t>& take = detail::key_order(keys.data(), n);
  out.reserve(take.size());
  for (uint32_t pos : take) out.push_back(std::move(first[pos]));
  items_.swap(out);
}

void Object::assign_sorted(std::vector<value_type>&& items) {
  items_ = std::move(items);
  // Zero or one item is sorted; the first pair not in strict ascending order hands everything to
  // finish().
  for (size_t i = 1; i < items_.size(); ++i)
    if (!(items_[i - 1].first < items_[i].first)) return finish();
}

void Object::finish() {
  std::vector<value_type> appended;
  // Swapping items_ out lets assign_unsorted move from the old items while it rebuilds items_.
  appended.swap(items_);
  assign_unsorted(appended.data(), appended.data() + appended.size());
}

}  // namespace json_spirit

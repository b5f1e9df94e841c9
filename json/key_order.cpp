#include "json/key_order.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace json_spirit::detail {
namespace {

// The first eight bytes of a key as a big-endian number, zero-padded: two
// keys whose prefixes differ compare like the keys themselves.
uint64_t key_prefix(std::string_view key) {
  const auto* b = reinterpret_cast<const unsigned char*>(key.data());
  uint64_t p = 0;
  if (key.size() >= 8) {
    memcpy(&p, b, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    p = __builtin_bswap64(p);
#endif
    return p;
  }
  for (size_t i = 0; i < key.size(); ++i) p |= uint64_t(b[i]) << (56 - 8 * i);
  return p;
}

struct Sort_Entry {
  uint64_t prefix;
  uint32_t index;
};

void sorted_positions(const std::string_view* keys, size_t n, std::vector<uint32_t>& take) {
  // Sort (key prefix, position) pairs: most keys differ in their first eight
  // bytes, and positions are cheap to move.
  Sort_Entry small[64];
  std::vector<Sort_Entry> large;
  Sort_Entry* order = small;
  if (n > 64) {
    large.resize(n);
    order = large.data();
  }
  for (size_t i = 0; i < n; ++i) order[i] = {key_prefix(keys[i]), static_cast<uint32_t>(i)};
  auto less = [keys](const Sort_Entry& a, const Sort_Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    int c = keys[a.index].compare(keys[b.index]);
    return c < 0 || (c == 0 && a.index < b.index);
  };
  if (n <= 48) {
    for (size_t i = 1; i < n; ++i) {
      Sort_Entry x = order[i];
      size_t j = i;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::sort(order, order + n, less);
  }
  take.clear();
  take.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && order[i].prefix == order[i + 1].prefix &&
        keys[order[i].index] == keys[order[i + 1].index])
      continue;  // a later equal key follows
    take.push_back(order[i].index);
  }
}

struct Order_Cache {
  struct Entry {
    std::vector<std::string> keys;  // in the order given
    std::vector<uint32_t> take;
  };
  static constexpr size_t MIN_KEYS = 8;  // smaller objects sort quickly
  static constexpr size_t ENTRIES = 8;
  Entry entries[ENTRIES];
  size_t next = 0;
  std::vector<uint32_t> scratch;  // the answer for objects not cached

  const std::vector<uint32_t>* find(const std::string_view* keys, size_t n) const {
    for (const Entry& e : entries) {
      if (e.keys.size() != n) continue;
      size_t i = 0;
      while (i < n && keys[i] == e.keys[i]) ++i;
      if (i == n) return &e.take;
    }
    return nullptr;
  }
};

thread_local Order_Cache cache;

}  // namespace

const std::vector<uint32_t>& key_order(const std::string_view* keys, size_t n) {
  if (n < Order_Cache::MIN_KEYS) {
    sorted_positions(keys, n, cache.scratch);
    return cache.scratch;
  }
  if (const std::vector<uint32_t>* take = cache.find(keys, n)) return *take;
  Order_Cache::Entry& e = cache.entries[cache.next++ % Order_Cache::ENTRIES];
  e.keys.assign(keys, keys + n);
  sorted_positions(keys, n, e.take);
  return e.take;
}

}  // namespace json_spirit::detail

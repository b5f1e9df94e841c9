#include "json/read_write.h"

#include "json/key_order.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

namespace json_spirit {
namespace {

// Builds a Value tree from yajl events without recursion. The members and
// elements of every open container wait on two shared stacks; when the
// container closes they move into a vector of exactly their number (members
// in key order), so the finished tree carries no spare capacity and each
// container costs one allocation.
struct Builder {
  // A member's key: in the text (most keys), or in key_arena when yajl had to
  // unescape it (its unescape buffer is reused for the value).
  struct Key {
    const char* text;  // null: in key_arena at offset
    uint32_t offset;
    uint32_t size;
  };
  struct Member {
    template <typename... Args>
    explicit Member(Key k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
    Key key;
    Value value;
  };
  struct Frame {
    bool object;
    size_t start;        // first pending member or element of this container
    size_t arena_start;  // key_arena size when it opened
    Key key;             // the container's own key in its parent object
  };
  const char* text_begin;
  size_t text_size;
  int max_depth;
  std::vector<Frame> frames;
  std::vector<Member> members;  // pending members
  std::vector<Value> elements;  // pending array elements
  std::string key_arena;
  Key key{nullptr, 0, 0};              // key of the next member
  std::vector<std::string_view> keys;  // scratch: the keys of an object being closed
  Value root;
  bool have_root = false;
  std::string error;
  size_t error_at = SIZE_MAX;  // byte offset of the error when known

  Builder(std::string_view text, int max_depth)
      : text_begin(text.data()), text_size(text.size()), max_depth(max_depth) {
    frames.reserve(16);
  }

  std::string_view view(Key k) const {
    return std::string_view(k.text ? k.text : key_arena.data() + k.offset, k.size);
  }

  int set_key(const char* k, size_t n) {
    if (n > UINT32_MAX) return fail("key too long", k, n);
    if (k >= text_begin && k + n <= text_begin + text_size) {
      key = Key{k, 0, static_cast<uint32_t>(n)};
    } else {
      key = Key{nullptr, static_cast<uint32_t>(key_arena.size()), static_cast<uint32_t>(n)};
      key_arena.append(k, n);
    }
    return 1;
  }

  // Adds a value made from args where it belongs, constructed in place.
  template <typename... Args>
  int add(Args&&... args) {
    if (frames.empty()) {
      root = Value(std::forward<Args>(args)...);
      have_root = true;
    } else if (frames.back().object) {
      members.emplace_back(key, std::forward<Args>(args)...);
    } else {
      elements.emplace_back(std::forward<Args>(args)...);
    }
    return 1;
  }

  int open(bool object) {
    if (frames.size() >= static_cast<size_t>(max_depth)) {
      error = "nesting deeper than " + std::to_string(max_depth) + " levels";
      return 0;
    }
    frames.push_back(
        Frame{object, object ? members.size() : elements.size(), key_arena.size(), key});
    return 1;
  }

  int close() {
    Frame f = frames.back();
    frames.pop_back();
    key = f.key;
    if (!f.object) {
      auto first = elements.begin() + static_cast<std::ptrdiff_t>(f.start);
      Array a(std::make_move_iterator(first), std::make_move_iterator(elements.end()));
      elements.erase(first, elements.end());
      return add(std::move(a));
    }
    Member* first = members.data() + f.start;
    size_t n = members.size() - f.start;
    keys.resize(n);
    bool sorted = true;
    for (size_t i = 0; i < n; ++i) {
      keys[i] = view(first[i].key);
      if (i > 0 && sorted) sorted = keys[i - 1] < keys[i];
    }
    std::vector<Object::value_type> items;
    auto take = [&](size_t i) {
      items.emplace_back(std::piecewise_construct, std::forward_as_tuple(keys[i]),
                         std::forward_as_tuple(std::move(first[i].value)));
    };
    if (sorted) {
      items.reserve(n);
      for (size_t i = 0; i < n; ++i) take(i);
    } else {
      const std::vector<uint32_t>& order = detail::key_order(keys.data(), n);
      items.reserve(order.size());
      for (uint32_t i : order) take(i);
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(f.start), members.end());
    key_arena.resize(f.arena_start);
    Object o;
    o.assign_sorted(std::move(items));
    return add(std::move(o));
  }

  // Records an error at the token s of n bytes. A token that yajl had to
  // buffer (it is not in the text) is the last one of the text.
  int fail(std::string why, const char* s, size_t n) {
    error = std::move(why);
    if (s >= text_begin && s < text_begin + text_size)
      error_at = static_cast<size_t>(s - text_begin);
    else
      error_at = text_size >= n ? text_size - n : 0;
    return 0;
  }
};

Builder* B(void* ctx) {
  return static_cast<Builder*>(ctx);
}

// strtod in the "C" locale whatever the process locale is.
double c_strtod(const std::string& s) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

int on_null(void* ctx) {
  return B(ctx)->add();
}
int on_bool(void* ctx, int b) {
  return B(ctx)->add(b != 0);
}

// yajl hands over the raw text of each number (already checked against the
// JSON grammar): integers that fit 64 bits signed or unsigned stay integers,
// everything else becomes the nearest double.
int on_number(void* ctx, const char* s, size_t n) {
  if (n == 0) return B(ctx)->fail("empty number", s, n);
  const char* end = s + n;
  const char* p = s;
  bool negative = *p == '-';
  if (negative) ++p;
  // Integers: up to 19 digits cannot overflow 64 bits; longer ones go
  // through from_chars, which checks.
  uint64_t u = 0;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') u = u * 10 + static_cast<uint64_t>(*p++ - '0');
  if (p == end) {
    size_t count = static_cast<size_t>(end - digits);
    bool fits = count <= 19;
    if (!fits && count == 20) fits = std::from_chars(digits, end, u).ec == std::errc();
    if (fits && !negative) return B(ctx)->add(static_cast<unsigned long long>(u));
    if (fits && u <= uint64_t(INT64_MAX) + 1) return B(ctx)->add(static_cast<long long>(0 - u));
  }
  double d = 0;
  auto r = std::from_chars(s, end, d);
  if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    return B(ctx)->fail("bad number '" + std::string(s, n) + "'", s, n);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched on range errors: an underflow reads as a
    // signed zero, an overflow is an error.
    d = c_strtod(std::string(s, n));
    if (std::isinf(d)) return B(ctx)->fail("number out of range '" + std::string(s, n) + "'", s, n);
  }
  return B(ctx)->add(d);
}

int on_string(void* ctx, const unsigned char* s, size_t n) {
  return B(ctx)->add(std::string_view(reinterpret_cast<const char*>(s), n));
}
int on_start_map(void* ctx) {
  return B(ctx)->open(true);
}
int on_map_key(void* ctx, const unsigned char* s, size_t n) {
  return B(ctx)->set_key(reinterpret_cast<const char*>(s), n);
}
int on_end_map(void* ctx) {
  return B(ctx)->close();
}
int on_start_array(void* ctx) {
  return B(ctx)->open(false);
}
int on_end_array(void* ctx) {
  return B(ctx)->close();
}

const yajl_callbacks CALLBACKS = {on_null,    on_bool,        nullptr,      nullptr,
                                  on_number,  on_string,      on_start_map, on_map_key,
                                  on_end_map, on_start_array, on_end_array};

std::string where(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col) + " (byte " +
         std::to_string(offset) + ")";
}

// yajl's reason without its "parse error: " / "lexical error: " prefix and
// trailing punctuation; *lexical tells which kind it was.
std::string yajl_reason(yajl_handle h, std::string_view text, bool* lexical) {
  unsigned char* msg =
      yajl_get_error(h, 0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string s = msg ? reinterpret_cast<char*>(msg) : "invalid JSON";
  if (msg) yajl_free_error(h, msg);
  *lexical = false;
  for (const char* prefix : {"parse error: ", "lexical error: "})
    if (s.compare(0, strlen(prefix), prefix) == 0) {
      *lexical = prefix[0] == 'l';
      s.erase(0, strlen(prefix));
    }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s == "premature EOF") s = "unexpected end of text";
  return s;
}

// yajl reports a grammar error just past the token it did not expect: step
// back to that token's first byte.
size_t token_start(std::string_view text, size_t end) {
  if (end == 0 || end > text.size()) return end;
  size_t p = end - 1;
  char c = text[p];
  if (c == '"') {  // a string: back to its opening quote
    while (p > 0) {
      --p;
      if (text[p] != '"') continue;
      size_t slashes = 0;
      while (p > slashes && text[p - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return p;
    }
    return p;
  }
  auto in_word = [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           ch == '-' || ch == '+' || ch == '.';
  };
  if (!in_word(c)) return p;  // punctuation
  while (p > 0 && in_word(text[p - 1])) --p;
  return p;
}

}  // namespace

bool read(std::string_view text, Value& value, std::string* error, int max_depth) {
  if (max_depth < 1 || max_depth > MAX_DEPTH) max_depth = MAX_DEPTH;
  Builder b(text, max_depth);
  std::unique_ptr<yajl_handle_t, void (*)(yajl_handle)> h(yajl_alloc(&CALLBACKS, nullptr, &b),
                                                          yajl_free);
  if (!h) {
    if (error) *error = "parse error: out of memory";
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  yajl_status st = yajl_parse(h.get(), bytes, text.size());
  // An error found only at the end (a truncated text) is at the end.
  bool at_end = st == yajl_status_ok;
  size_t at = at_end ? text.size() : yajl_get_bytes_consumed(h.get());
  if (at_end) st = yajl_complete_parse(h.get());
  if (st == yajl_status_ok && b.have_root) {
    value = std::move(b.root);
    return true;
  }
  if (error) {
    if (!b.error.empty() && b.error_at != SIZE_MAX) {
      at = b.error_at;
    } else if (!b.error.empty() && at > 0) {
      at -= 1;  // the bracket that opened one level too many
    }
    std::string why = b.error;
    if (why.empty() && st == yajl_status_ok) why = "no JSON value";
    if (why.empty()) {
      bool lexical = false;
      why = yajl_reason(h.get(), text, &lexical);
      if (lexical && why == "invalid char in json text" && at > 0) --at;  // past the char
      if (!lexical && !at_end) at = token_start(text, at);
    }
    *error = "parse error at " + where(text, at) + ": " + why;
  }
  return false;
}

Value read_or_throw(std::string_view text) {
  Value v;
  std::string error;
  if (!read(text, v, &error)) throw std::runtime_error(error);
  return v;
}

size_t format_real(double d, char* buf) {
  auto r = std::to_chars(buf, buf + REAL_BUFFER_SIZE - 2, d);
  size_t n = static_cast<size_t>(r.ptr - buf);
  for (size_t i = 0; i < n; ++i)
    if (buf[i] == '.' || buf[i] == 'e' || buf[i] == 'n' || buf[i] == 'i') return n;
  buf[n++] = '.';  // keep it a real when read back
  buf[n++] = '0';
  return n;
}

int depth(const Value& value) {
  // Explicit stack: a value built in code may nest deeper than any text.
  struct Item {
    const Value* v;
    int level;
  };
  std::vector<Item> stack{{&value, 0}};
  int deepest = 0;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.v->type() == obj_type) {
      deepest = std::max(deepest, it.level + 1);
      for (auto& kv : it.v->get_obj()) stack.push_back({&kv.second, it.level + 1});
    } else if (it.v->type() == array_type) {
      deepest = std::max(deepest, it.level + 1);
      for (auto& e : it.v->get_array()) stack.push_back({&e, it.level + 1});
    }
  }
  return deepest;
}

namespace {

void append_cb(void* ctx, const char* s, size_t n) {
  static_cast<std::string*>(ctx)->append(s, n);
}

struct Writer {
  yajl_gen g;
  bool mask;
  int depth = 0;  // open containers

  bool string(std::string_view s) {
    return yajl_gen_string(g, reinterpret_cast<const unsigned char*>(s.data()), s.size()) ==
           yajl_gen_status_ok;
  }

  bool value(const Value& v) {
    switch (v.type()) {
      case obj_type: {
        const Object& o = v.get_obj();
        if (depth == MAX_DEPTH) return false;
        // Empty containers go out as one token: yajl would break an empty
        // object over two lines when pretty printing.
        if (o.empty()) return yajl_gen_number(g, "{}", 2) == yajl_gen_status_ok;
        if (yajl_gen_map_open(g) != yajl_gen_status_ok) return false;
        ++depth;
        for (auto& kv : o)
          if (!string(kv.first) || !value(kv.second)) return false;
        --depth;
        return yajl_gen_map_close(g) == yajl_gen_status_ok;
      }
      case array_type: {
        const Array& a = v.get_array();
        if (depth == MAX_DEPTH) return false;
        if (a.empty()) return yajl_gen_number(g, "[]", 2) == yajl_gen_status_ok;
        if (yajl_gen_array_open(g) != yajl_gen_status_ok) return false;
        ++depth;
        for (auto& e : a)
          if (!value(e)) return false;
        --depth;
        return yajl_gen_array_close(g) == yajl_gen_status_ok;
      }
      case str_type:
        return string(v.get_str());
      case secure_str_type:
        return string(mask ? std::string_view("***") : v.get_text());
      case bool_type:
        return yajl_gen_bool(g, v.get_bool()) == yajl_gen_status_ok;
      case int_type: {
        char buf[24];
        auto r = v.is_uint64() ? std::to_chars(buf, buf + sizeof buf, v.get_uint64())
                               : std::to_chars(buf, buf + sizeof buf, v.get_int64());
        return yajl_gen_number(g, buf, static_cast<size_t>(r.ptr - buf)) == yajl_gen_status_ok;
      }
      case real_type: {
        double d = v.get_real();
        if (!std::isfinite(d)) return yajl_gen_null(g) == yajl_gen_status_ok;
        char buf[REAL_BUFFER_SIZE];
        return yajl_gen_number(g, buf, format_real(d, buf)) == yajl_gen_status_ok;
      }
      case null_type:
        return yajl_gen_null(g) == yajl_gen_status_ok;
    }
    return false;
  }
};

}  // namespace

bool write(const Value& value, std::string& out, int options) {
  std::unique_ptr<yajl_gen_t, void (*)(yajl_gen)> g(yajl_gen_alloc(nullptr), yajl_gen_free);
  if (!g) return false;
  size_t old_size = out.size();
  yajl_gen_config(g.get(), yajl_gen_print_callback, append_cb, &out);
  if (options & PRETTY_PRINT) {
    yajl_gen_config(g.get(), yajl_gen_beautify, 1);
    yajl_gen_config(g.get(), yajl_gen_indent_string, "  ");
  }
  Writer w{g.get(), (options & MASK_SECRETS) != 0};
  if (w.value(value)) return true;
  out.resize(old_size);
  return false;
}

std::string write(const Value& value, int options) {
  std::string out;
  write(value, out, options);
  return out;
}

std::string debug_text(const Value& value) {
  std::string out;
  if (!write(value, out, MASK_SECRETS)) return "<nested too deep>";
  return out;
}

std::ostream& operator<<(std::ostream& os, const Value& value) {
  return os << debug_text(value);
}
std::ostream& operator<<(std::ostream& os, const Secure_String&) {
  return os << "***";
}

}  // namespace json_spirit

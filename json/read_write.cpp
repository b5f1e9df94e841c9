#include "json/read_write.h"

#include "json/key_order.h"
#include "json/yajl_events.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include <algorithm>
#include <charconv>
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
  Parse_Progress progress;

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
      progress.have_value = true;
    } else if (frames.back().object) {
      members.emplace_back(key, std::forward<Args>(args)...);
    } else {
      elements.emplace_back(std::forward<Args>(args)...);
    }
    return 1;
  }

  int open(bool object) {
    if (frames.size() >= static_cast<size_t>(max_depth)) {
      progress.why = "nesting deeper than " + std::to_string(max_depth) + " levels";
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

  // Records an error at the token s of n bytes.
  int fail(std::string why, const char* s, size_t n) {
    progress.why = std::move(why);
    progress.at = token_offset(std::string_view(text_begin, text_size), s, n);
    return 0;
  }
};

Builder* B(void* ctx) {
  return static_cast<Builder*>(ctx);
}

int on_null(void* ctx) {
  return B(ctx)->add();
}
int on_bool(void* ctx, int b) {
  return B(ctx)->add(b != 0);
}

int on_number(void* ctx, const char* s, size_t n) {
  Number num;
  std::string why;
  if (!read_number(std::string_view(s, n), num, why)) return B(ctx)->fail(std::move(why), s, n);
  switch (num.kind) {
    case Number::SIGNED:
      return B(ctx)->add(num.i);
    case Number::UNSIGNED:
      return B(ctx)->add(num.u);
    case Number::REAL:
      break;
  }
  return B(ctx)->add(num.d);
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

}  // namespace

bool read(std::string_view text, Value& value, std::string* error, int max_depth) {
  if (max_depth < 1 || max_depth > MAX_DEPTH) max_depth = MAX_DEPTH;
  Builder b(text, max_depth);
  if (!parse_with_callbacks(text, CALLBACKS, &b, b.progress, error)) return false;
  value = std::move(b.root);
  return true;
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
  if (generate(g.get(), value, (options & MASK_SECRETS) != 0) == yajl_gen_status_ok) return true;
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

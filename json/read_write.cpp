#include "json/read_write.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace json_spirit {
namespace {

// Builds a Value tree from yajl events with an explicit stack of open
// containers (no recursion).
struct Builder {
  struct Frame {
    Value value;      // the container being filled
    std::string key;  // pending key when the container is an object
  };
  Value root;
  bool have_root = false;
  std::vector<Frame> stack;
  std::string error;

  int add(Value&& v) {
    if (stack.empty()) {
      root = std::move(v);
      have_root = true;
      return 1;
    }
    Frame& top = stack.back();
    if (top.value.type() == obj_type)
      top.value.get_obj().append_unsorted(std::move(top.key), std::move(v));
    else
      top.value.get_array().push_back(std::move(v));
    return 1;
  }

  int open(Value&& container) {
    if (static_cast<int>(stack.size()) >= MAX_DEPTH) {
      error = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return 0;
    }
    stack.push_back(Frame{std::move(container), std::string()});
    return 1;
  }

  int close() {
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (f.value.type() == obj_type) f.value.get_obj().finish();
    return add(std::move(f.value));
  }
};

Builder* B(void* ctx) {
  return static_cast<Builder*>(ctx);
}

int on_null(void* ctx) {
  return B(ctx)->add(Value());
}
int on_bool(void* ctx, int b) {
  return B(ctx)->add(Value(b != 0));
}

int on_number(void* ctx, const char* s, size_t n) {
  const char* end = s + n;
  bool real = false;
  for (const char* p = s; p < end; ++p)
    if (*p == '.' || *p == 'e' || *p == 'E') {
      real = true;
      break;
    }
  if (!real) {
    int64_t i = 0;
    auto r = std::from_chars(s, end, i);
    if (r.ec == std::errc() && r.ptr == end) return B(ctx)->add(Value(static_cast<long long>(i)));
    if (*s != '-') {
      uint64_t u = 0;
      r = std::from_chars(s, end, u);
      if (r.ec == std::errc() && r.ptr == end)
        return B(ctx)->add(Value(static_cast<unsigned long long>(u)));
    }
  }
  double d = 0;
  auto r = std::from_chars(s, end, d);
  if (r.ptr != end || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    B(ctx)->error = "bad number '" + std::string(s, n) + "'";
    return 0;
  }
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d untouched on range errors; strtod gives +-inf or 0.
    std::string tmp(s, n);
    d = strtod(tmp.c_str(), nullptr);
    if (std::isinf(d)) {
      B(ctx)->error = "number out of range '" + tmp + "'";
      return 0;
    }
  }
  return B(ctx)->add(Value(d));
}

int on_string(void* ctx, const unsigned char* s, size_t n) {
  return B(ctx)->add(Value(std::string(reinterpret_cast<const char*>(s), n)));
}
int on_start_map(void* ctx) {
  return B(ctx)->open(Value(Object()));
}
int on_map_key(void* ctx, const unsigned char* s, size_t n) {
  B(ctx)->stack.back().key.assign(reinterpret_cast<const char*>(s), n);
  return 1;
}
int on_end_map(void* ctx) {
  return B(ctx)->close();
}
int on_start_array(void* ctx) {
  return B(ctx)->open(Value(Array()));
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

std::string yajl_reason(yajl_handle h, std::string_view text) {
  unsigned char* msg =
      yajl_get_error(h, 0, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string s = msg ? reinterpret_cast<char*>(msg) : "invalid JSON";
  if (msg) yajl_free_error(h, msg);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool read(std::string_view text, Value& value, std::string* error) {
  Builder b;
  std::unique_ptr<yajl_handle_t, void (*)(yajl_handle)> h(yajl_alloc(&CALLBACKS, nullptr, &b),
                                                          yajl_free);
  if (!h) {
    if (error) *error = "out of memory";
    return false;
  }
  yajl_status st =
      yajl_parse(h.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (st == yajl_status_ok) st = yajl_complete_parse(h.get());
  if (st != yajl_status_ok || !b.have_root) {
    if (error) {
      size_t at = yajl_get_bytes_consumed(h.get());
      std::string why = !b.error.empty()       ? b.error
                        : st == yajl_status_ok ? "no JSON value"
                                               : yajl_reason(h.get(), text);
      *error = "parse error at " + where(text, at) + ": " + why;
    }
    return false;
  }
  value = std::move(b.root);
  return true;
}

Value read_or_throw(std::string_view text) {
  Value v;
  std::string error;
  if (!read(text, v, &error)) throw std::runtime_error(error);
  return v;
}

namespace {

void append_cb(void* ctx, const char* s, size_t n) {
  static_cast<std::string*>(ctx)->append(s, n);
}

// Shortest text that reads back to the same double, always marked as a real.
size_t format_real(double d, char* buf, size_t size) {
  auto r = std::to_chars(buf, buf + size - 3, d);
  size_t n = static_cast<size_t>(r.ptr - buf);
  bool marked = false;
  for (size_t i = 0; i < n; ++i)
    if (buf[i] == '.' || buf[i] == 'e' || buf[i] == 'E') marked = true;
  if (!marked) {
    buf[n++] = '.';
    buf[n++] = '0';
  }
  return n;
}

bool gen(yajl_gen g, const Value& v) {
  switch (v.type()) {
    case obj_type: {
      if (yajl_gen_map_open(g) != yajl_gen_status_ok) return false;
      for (auto& kv : v.get_obj()) {
        yajl_gen_string(g, reinterpret_cast<const unsigned char*>(kv.first.data()),
                        kv.first.size());
        if (!gen(g, kv.second)) return false;
      }
      return yajl_gen_map_close(g) == yajl_gen_status_ok;
    }
    case array_type: {
      if (yajl_gen_array_open(g) != yajl_gen_status_ok) return false;
      for (auto& e : v.get_array())
        if (!gen(g, e)) return false;
      return yajl_gen_array_close(g) == yajl_gen_status_ok;
    }
    case str_type:
    case secure_str_type: {
      std::string_view s = v.get_text();
      yajl_gen_string(g, reinterpret_cast<const unsigned char*>(s.data()), s.size());
      return true;
    }
    case bool_type:
      yajl_gen_bool(g, v.get_bool());
      return true;
    case int_type: {
      char buf[32];
      auto r = v.is_uint64() ? std::to_chars(buf, buf + sizeof buf, v.get_uint64())
                             : std::to_chars(buf, buf + sizeof buf, v.get_int64());
      yajl_gen_number(g, buf, static_cast<size_t>(r.ptr - buf));
      return true;
    }
    case real_type: {
      double d = v.get_real();
      if (!std::isfinite(d)) {
        yajl_gen_null(g);
        return true;
      }
      char buf[40];
      size_t n = format_real(d, buf, sizeof buf);
      yajl_gen_number(g, buf, n);
      return true;
    }
    case null_type:
      yajl_gen_null(g);
      return true;
  }
  return false;
}

}  // namespace

bool write(const Value& value, std::string& out, int options) {
  std::unique_ptr<yajl_gen_t, void (*)(yajl_gen)> g(yajl_gen_alloc(nullptr), yajl_gen_free);
  if (!g) return false;
  yajl_gen_config(g.get(), yajl_gen_print_callback, append_cb, &out);
  if (options & PRETTY_PRINT) {
    yajl_gen_config(g.get(), yajl_gen_beautify, 1);
    yajl_gen_config(g.get(), yajl_gen_indent_string, "  ");
  }
  return gen(g.get(), value);
}

std::string write(const Value& value, int options) {
  std::string out;
  write(value, out, options);
  return out;
}

}  // namespace json_spirit

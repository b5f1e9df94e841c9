/*
 * Gives each worker a single connection to one backup pool and turns pool addresses and option
 * documents into that connection. Pool_Info and Options are read from JSON, and get_pool_info asks
 * the storage service for a pool's address. Client_IO_Ex::connect() parses the address, picks a
 * file or http backend and checks it. open() then starts one object, and each write or read passes
 * through wrote()/was_read(), which record failures and pace the transfer. close() or abort() ends
 * the object. Every failing call keeps its reason in error_ through fail().
 */
#include "host/storage/client_io.h"

#include "host/http/tls_trust.h"
#include "host/log.h"
#include "host/storage/client_io_backend.h"
#include "host/storage/file_backend.h"
#include "host/storage/http_backend.h"
#include "host/storage/json_client.h"
#include "host/storage/object_path.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"

#include <chrono>
#include <thread>

namespace js = json_spirit;

namespace corvanta {

// ---------------------------------------------------------------- Pool_Info

bool Pool_Info::load(const js::Value& v, std::string* error) {
  try {
    const js::Object& o = v.get_obj();
    // uuid and url are required, and a missing one throws into the catch below. An absent name
    // keeps whatever this object already held.
    uuid = js::object_get_str_or_throw(o, "uuid");
    url = js::object_get_str_or_throw(o, "url");
    if (auto* n = js::object_get_str(o, "name")) name = *n;
    return true;
  } catch (const std::exception& e) {
    if (error) *error = std::string("invalid pool information: ") + e.what();
    return false;
  }
}

js::Object Pool_Info::dump() const {
  js::Object o;
  o.set("uuid", uuid);
  // name is written even when empty, so the document always has all three keys.
  o.set("name", name);
  o.set("url", url);
  return o;
}

// ---------------------------------------------------------------- Options

bool Client_IO_Base::Options::load(const js::Value& v, std::string* error) {
  try {
    const js::Object& o = v.get_obj();
    // Values are parsed into a copy, and *this is replaced only after every key was read. A key of
    // the wrong kind halfway through therefore leaves the options untouched.
    Options t = *this;
    auto str = [&](const char* k, std::string& out) {
      if (auto* p = js::object_get_value(o, k)) out = std::string(p->get_text());
    };
    auto integer = [&](const char* k, auto& out) {
      if (auto* p = js::object_get_value(o, k))
        out = static_cast<std::decay_t<decltype(out)>>(p->get_int64());
    };
    str("pool_uuid", t.pool_uuid);
    str("pool_url", t.pool_url);
    if (auto* h = js::object_get_value(o, "headers")) {
      // A present "headers" object replaces the whole header set, access key included. An absent
      // one keeps the current headers.
      t.headers.clear();
      for (auto& kv : h->get_obj())
        t.headers.set(kv.first, js::Secure_String(kv.second.get_text()));
    }
    integer("compression_method", t.compression_method);
    integer("compression_level", t.compression_level);
    if (auto* r = js::object_get_value(o, "rate_limits")) {
      if (auto* b = js::object_get_value(r->get_obj(), "bytes_per_second"))
        t.rate_limits.bytes_per_second = b->get_uint64();
    }
    integer("max_seconds_retry", t.max_seconds_retry);
    if (auto* p = js::object_get_value(o, "resumption_buffer_size"))
      t.resumption_buffer_size = p->get_uint64();
    // A present "server_side_dedup" must be a boolean.
    if (auto* p = js::object_get_value(o, "server_side_dedup")) t.server_side_dedup = p->get_bool();
    integer("d2t_access_mode", t.d2t_access_mode);
    str("ca_file", t.ca_file);
    *this = std::move(t);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = std::string("invalid storage I/O options: ") + e.what();
    return false;
  }
}

bool Client_IO_Base::Options::operator<<(const js::Value& v) {
  // This is the logging form of load(): the reason is written to the log instead of being handed
  // back.
  std::string err;
  if (load(v, &err)) return true;
  VLOG_ERROR("%s\n", err.c_str());
  return false;
}

void Client_IO_Base::Options::dump(js::Value& v) const {
  js::Object o;
  o.set("pool_uuid", pool_uuid);
  o.set("pool_url", pool_url);
  o.set("headers", headers);
  o.set("compression_method", compression_method);
  o.set("compression_level", compression_level);
  o.set("rate_limits", js::Object{{"bytes_per_second", js::Value(rate_limits.bytes_per_second)}});
  o.set("max_seconds_retry", max_seconds_retry);
  o.set("resumption_buffer_size", resumption_buffer_size);
  o.set("server_side_dedup", server_side_dedup);
  o.set("d2t_access_mode", d2t_access_mode);
  // ca_file is omitted when empty, and load() then keeps the empty default, so a dump/load round
  // trip is stable.
  if (!ca_file.empty()) o.set("ca_file", ca_file);
  v = std::move(o);
}

void Client_IO_Base::Options::set_access_key(const js::Secure_String& key) {
  headers.set(ACCESS_KEY_HEADER, key);
}

js::Secure_String Client_IO_Base::Options::access_key() const {
  auto it = headers.find(ACCESS_KEY_HEADER);
  // Without the header this returns an empty key instead of failing.
  if (it == headers.end()) return js::Secure_String();
  return js::Secure_String(it->second.get_text());
}

// ---------------------------------------------------------------- pools

bool get_pool_info(JSON_RESTful_Client& client, const std::string& pool_id,
                   const std::string& device_id, Pool_Info& info, bool, int max_seconds_retry,
                   std::string* error, bool log_errors, const void*, const void*, bool) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (log_errors)
      VLOG_ERROR("Failed to get information of storage pool '%s': %s\n", pool_id.c_str(),
                 why.c_str());
    return false;
  };
  std::string norm;
  // The id must be a single non-empty path component that object_path.h accepts, because it is
  // pasted into the request path below.
  if (pool_id.empty() || pool_id.find('/') != std::string::npos ||
      !normalize_object_path(pool_id, norm))
    return fail("invalid pool id");
  js::Object query;
  // device_id goes into the query only when given.
  if (!device_id.empty()) query.set("device_id", device_id);
  js::Value answer;
  std::string why;
  int retry = client.retry_time();
  // The client's retry time is saved and restored after the exchange, so a positive
  // max_seconds_retry applies to this request alone.
  if (max_seconds_retry > 0) client.retry_time(max_seconds_retry);
  bool ok = Upstream_JSON_RESTful_Client::exchange(client, HTTP_Request::HTTP_GET,
                                                   "/d2/pools/v1/" + pool_id, &query, nullptr,
                                                   &answer, nullptr, why);
  client.retry_time(retry);
  if (!ok) return fail(why);
  // The answer must carry "uuid" and "url" (see Pool_Info::load).
  if (!info.load(answer, &why)) return fail(why);
  return true;
}

bool get_pool_info(const std::string& pool_id, const std::string& device_id, Pool_Info& info,
                   bool refresh, int max_seconds_retry, std::string* error, bool log_errors,
                   const void* r1, const void* r2, bool r3) {
  // This runs the client overload on the process-wide storage client inside its with_client().
  return Upstream_JSON_RESTful_Client::instance().with_client([&](JSON_RESTful_Client& client) {
    return get_pool_info(client, pool_id, device_id, info, refresh, max_seconds_retry, error,
                         log_errors, r1, r2, r3);
  });
}

bool set_options_by_pool(Client_IO_Base::Options& options, const Pool_Info& info) {
  // A pool without an address is refused, and options stay unchanged.
  if (info.url.empty()) return false;
  options.pool_uuid = info.uuid;
  options.pool_url = info.url;
  return true;
}

// ---------------------------------------------------------------- Client_IO_Ex

Client_IO_Ex::Client_IO_Ex() = default;

Client_IO_Ex::~Client_IO_Ex() {
  // This drops an unfinished object, so a write that was never closed does not become visible.
  abort();
}

bool Client_IO_Ex::fail(const std::string& text) {
  // It always returns false, so callers can write return fail(...).
  error_ = text;
  return false;
}

bool Client_IO_Ex::connect(const std::string& url, const Options& options) {
  // The old object and backend are dropped before anything is parsed, so a failed connect leaves
  // the object unconnected.
  abort();
  backend_.reset();
  url_ = url;
  prefix_.clear();
  options_ = options;
  // A negative result from compression_effective means the method is unknown.
  if (compression_effective(options.compression_method) < 0)
    return fail("unknown compression method " + std::to_string(options.compression_method));
  std::string err;
  if (url.compare(0, 7, "file://") == 0) {
    std::string dir = url.substr(7);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/')
      return fail("invalid pool address '" + url + "': not an absolute path");
    // Both an inner "/../" and a trailing "/.." are refused.
    if (dir.find("/../") != std::string::npos ||
        (dir.size() >= 3 && dir.compare(dir.size() - 3, 3, "/..") == 0))
      return fail("invalid pool address '" + url + "': '..' is not allowed");
    backend_ = make_file_backend(dir);
  } else if (url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0) {
    size_t host_end = url.find('/', url.find("//") + 2);
    const std::string marker = "/d2/pools/v1/";
    if (host_end == std::string::npos || url.compare(host_end, marker.size(), marker) != 0)
      return fail("invalid pool address '" + url + "': expected <service>/d2/pools/v1/<pool>");
    std::string base = url.substr(0, host_end);
    std::string host, why;
    uint16_t port = 0;
    bool ssl = false;
    if (!WebSocket_Options::parse(base, host, port, ssl, &why))
      return fail("invalid pool address " + why);
    // For that address rest is "p1/host7", so pool is "p1" and prefix is "host7". Without a slash,
    // prefix is empty.
    std::string rest = url.substr(host_end + marker.size());
    size_t slash = rest.find('/');
    std::string pool = rest.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    std::string norm;
    if (pool.empty()) return fail("invalid pool address '" + url + "': no pool");
    // A prefix made only of slashes counts as no prefix. Any other prefix is normalised before
    // use.
    if (!prefix.empty() && prefix.find_first_not_of('/') != std::string::npos) {
      if (!normalize_object_path(prefix, norm, &err)) return fail(err);
      prefix = norm;
    } else {
      prefix.clear();
    }
    prefix_ = prefix;
    backend_ = make_http_backend(base, host, port, ssl, pool, options);
  } else {
    return fail("unsupported pool address '" + url + "'");
  }
  // The backend is kept only when the pool answers.
  if (!backend_->check(err)) {
    backend_.reset();
    return fail(err);
  }
  return true;
}

// The object's path inside the pool: the address's prefix (http pools; a
// file pool's prefix is part of its directory) and the normalised path.
bool Client_IO_Ex::full_path(const std::string& path, std::string& full, std::string& err) {
  std::string rel;
  if (!normalize_object_path(path, rel, &err)) return false;
  // With prefix "host7", path "a/b" becomes "host7/a/b". With no prefix, it is just the normalised
  // path.
  full = prefix_.empty() ? rel : prefix_ + "/" + rel;
  return true;
}

bool Client_IO_Ex::open(const std::string& path, int mode) {
  if (!backend_) return fail("not connected");
  // Any object still open is dropped first, so open() also abandons an unfinished write.
  abort();
  std::string full, err;
  if (!full_path(path, full, err)) return fail(err);
  path_ = path;
  moved_ = read_ = 0;
  // The pacing clock and its byte count restart for each object.
  pace_start_ns_ = 0;
  if (mode == MODE_WRITE) {
    if (!backend_->open_write(full, err)) return fail(err);
  } else if (mode == MODE_READ) {
    uint64_t size = 0;
    if (!backend_->open_read(full, size, err)) return fail(err);
  } else {
    return fail("invalid open mode " + std::to_string(mode));
  }
  mode_ = mode;
  return true;
}

void Client_IO_Ex::pace(size_t n) {
  uint64_t rate = options_.rate_limits.bytes_per_second;
  if (!rate) return;
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Zero marks a pacing window that has not started, so the first call starts it.
  if (!pace_start_ns_) pace_start_ns_ = now_ns;
  moved_ += n;
  // This is when moved_ bytes are due at the cap. At 1,000,000 B/s, 500,000 bytes are due 0.5 s
  // after the start, so if only 0.2 s has passed the call sleeps 0.3 s.
  int64_t due_ns = pace_start_ns_ + static_cast<int64_t>(static_cast<double>(moved_) * 1e9 /
                                                         static_cast<double>(rate));
  if (due_ns > now_ns) std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - now_ns));
}

// The end of every write: a failed one abandons the object.
bool Client_IO_Ex::wrote(bool ok, size_t n, const std::string& err) {
  if (!ok) {
    // After abort() mode_ is 0, so further writes are refused until open() is called again.
    abort();
    return fail(err);
  }
  pace(n);
  return true;
}

// The end of every read: -1 with the error kept, else the count.
int64_t Client_IO_Ex::was_read(int64_t r, const std::string& err) {
  if (r < 0) {
    fail(err);
    return -1;
  }
  // Only successful reads count toward bytes_read() and pacing.
  read_ += static_cast<uint64_t>(r);
  pace(static_cast<size_t>(r));
  return r;
}

bool Client_IO_Ex::write(const void* data, size_t n) {
  if (mode_ != MODE_WRITE) return fail("no object is open for writing");
  std::string err;
  return wrote(backend_->write(data, n, err), n, err);
}

size_t Client_IO_Ex::write_size() const {
  return backend_ ? backend_->write_size() : 0;
}

bool Client_IO_Ex::write_swap(std::vector<char>& buf, size_t n) {
  if (mode_ != MODE_WRITE) return fail("no object is open for writing");
  // A count larger than the buffer is refused before it reaches the backend.
  if (n > buf.size()) return fail("write beyond the buffer");
  std::string err;
  return wrote(backend_->write_swap(buf, n, err), n, err);
}

int64_t Client_IO_Ex::read(void* data, size_t n) {
  if (mode_ != MODE_READ) return was_read(-1, "no object is open for reading");
  std::string err;
  return was_read(backend_->read(data, n, err), err);
}

int64_t Client_IO_Ex::read_view(const char** data, size_t n) {
  if (mode_ != MODE_READ) return was_read(-1, "no object is open for reading");
  std::string err;
  return was_read(backend_->read_view(data, n, err), err);
}

bool Client_IO_Ex::close() {
  if (!backend_ || mode_ == 0) return fail("no object is open");
  int mode = mode_;
  // mode_ is cleared before the backend is called, so the object counts as closed even when
  // close_write fails.
  mode_ = 0;
  if (mode == MODE_READ) {
    backend_->close_read();
    return true;
  }
  uint64_t stored = 0;
  std::string err;
  if (!backend_->close_write(stored, err)) {
    // The backend is aborted directly, because Client_IO_Ex::abort() would skip it now that mode_
    // is 0.
    backend_->abort();
    return fail(err);
  }
  // storage_size_ adds up every closed write. connect() does not reset it.
  storage_size_ += stored;
  return true;
}

void Client_IO_Ex::abort() {
  // This is harmless without a backend or an open object.
  if (backend_ && mode_ != 0) backend_->abort();
  mode_ = 0;
}

bool Client_IO_Ex::remove(const std::string& path) {
  if (!backend_) return fail("not connected");
  std::string rel, err;
  if (!full_path(path, rel, err)) return fail(err);
  if (!backend_->remove(rel, err)) return fail(err);
  return true;
}

bool Client_IO_Ex::stat(const std::string& path, uint64_t& size) {
  if (!backend_) return fail("not connected");
  std::string rel, err;
  if (!full_path(path, rel, err)) return fail(err);
  if (!backend_->stat(rel, size, err)) return fail(err);
  return true;
}

uint64_t Client_IO_Ex::size() const {
  if (!backend_) return 0;
  // With no object open, this reports the backend's written count.
  return mode_ == MODE_READ ? backend_->read_size : backend_->written;
}

}  // namespace corvanta

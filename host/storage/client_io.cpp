#include "host/storage/client_io.h"

#include "host/http/tls_trust.h"
#include "host/log.h"
#include "host/storage/file_util.h"
#include "host/storage/json_client.h"
#include "host/storage/object_path.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace js = json_spirit;

namespace corvanta {

// ---------------------------------------------------------------- Pool_Info

bool Pool_Info::load(const js::Value& v, std::string* error) {
  try {
    const js::Object& o = v.get_obj();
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
  o.set("name", name);
  o.set("url", url);
  return o;
}

// ---------------------------------------------------------------- Options

bool Client_IO_Base::Options::load(const js::Value& v, std::string* error) {
  try {
    const js::Object& o = v.get_obj();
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
  if (!ca_file.empty()) o.set("ca_file", ca_file);
  v = std::move(o);
}

void Client_IO_Base::Options::set_access_key(const js::Secure_String& key) {
  headers.set(ACCESS_KEY_HEADER, key);
}

js::Secure_String Client_IO_Base::Options::access_key() const {
  auto it = headers.find(ACCESS_KEY_HEADER);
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
  if (pool_id.empty() || pool_id.find('/') != std::string::npos ||
      !normalize_object_path(pool_id, norm))
    return fail("invalid pool id");
  js::Object query;
  if (!device_id.empty()) query.set("device_id", device_id);
  js::Value answer;
  std::string why;
  int retry = client.retry_time();
  if (max_seconds_retry > 0) client.retry_time(max_seconds_retry);
  bool ok = Upstream_JSON_RESTful_Client::exchange(client, HTTP_Request::HTTP_GET,
                                                   "/d2/pools/v1/" + pool_id, &query, nullptr,
                                                   &answer, nullptr, why);
  client.retry_time(retry);
  if (!ok) return fail(why);
  if (!info.load(answer, &why)) return fail(why);
  return true;
}

bool get_pool_info(const std::string& pool_id, const std::string& device_id, Pool_Info& info,
                   bool refresh, int max_seconds_retry, std::string* error, bool log_errors,
                   const void* r1, const void* r2, bool r3) {
  return Upstream_JSON_RESTful_Client::instance().with_client([&](JSON_RESTful_Client& client) {
    return get_pool_info(client, pool_id, device_id, info, refresh, max_seconds_retry, error,
                         log_errors, r1, r2, r3);
  });
}

bool set_options_by_pool(Client_IO_Base::Options& options, const Pool_Info& info) {
  if (info.url.empty()) return false;
  options.pool_uuid = info.uuid;
  options.pool_url = info.url;
  return true;
}

// ---------------------------------------------------------------- backends

class Client_IO_Ex::Backend {
 public:
  virtual ~Backend() = default;
  virtual bool check(std::string& err) = 0;
  virtual bool open_write(const std::string& rel, std::string& err) = 0;
  virtual bool open_read(const std::string& rel, uint64_t& size, std::string& err) = 0;
  virtual bool write(const void* p, size_t n, std::string& err) = 0;
  virtual bool write_swap(std::vector<char>& buf, size_t n, std::string& err) {
    return write(buf.data(), n, err);
  }
  virtual int64_t read(void* p, size_t n, std::string& err) = 0;
  // Points p at up to n next bytes held by the backend (valid until the
  // next read); 0 at the end, -1 on failure.
  virtual int64_t read_view(const char** p, size_t n, std::string& err) = 0;
  virtual bool close_write(uint64_t& stored, std::string& err) = 0;
  virtual void close_read() = 0;
  virtual void abort() = 0;
  virtual bool remove(const std::string& rel, std::string& err) = 0;
  virtual bool stat(const std::string& rel, uint64_t& size, std::string& err) = 0;
  uint64_t written = 0;
  uint64_t read_size = 0;
};

namespace {

std::string errno_text(int e) {
  return std::strerror(e);
}

class File_Backend : public Client_IO_Ex::Backend {
 public:
  explicit File_Backend(std::string dir) : dir_(std::move(dir)) {}
  ~File_Backend() override { abort(); }

  bool check(std::string& err) override {
    struct stat st;
    if (::stat(dir_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      err = "'" + dir_ + "' is not a directory";
      return false;
    }
    // The per-host prefix directory is made on first use.
    return make_dirs(dir_, &err);
  }

  bool open_write(const std::string& rel, std::string& err) override {
    final_ = dir_ + "/" + rel;
    size_t slash = final_.rfind('/');
    parent_ = final_.substr(0, slash);
    if (!make_dirs(parent_, &err)) return false;
    std::string tmpl = parent_ + "/" + OBJECT_PART_PREFIX + final_.substr(slash + 1) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd_ < 0) {
      err = "cannot create '" + tmpl + "': " + errno_text(errno);
      return false;
    }
    temp_ = buf.data();
    written = 0;
    return true;
  }

  bool open_read(const std::string& rel, uint64_t& size, std::string& err) override {
    std::string p = dir_ + "/" + rel;
    fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      err = "cannot open '" + p + "': " + errno_text(errno);
      return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      err = "'" + p + "' is not a regular file";
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    size = read_size = static_cast<uint64_t>(st.st_size);
    pos_ = hinted_ = 0;
    return true;
  }

  bool write(const void* p, size_t n, std::string& err) override {
    const char* c = static_cast<const char*>(p);
    while (n) {
      ssize_t w = ::write(fd_, c, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = "write to '" + temp_ + "' failed: " + errno_text(errno);
        return false;
      }
      c += w;
      n -= static_cast<size_t>(w);
      written += static_cast<uint64_t>(w);
    }
    return true;
  }

  int64_t read(void* p, size_t n, std::string& err) override {
    // Ask the disk for the next window early so reads rarely wait on it.
    if (pos_ + n > hinted_) {
      ::posix_fadvise(fd_, static_cast<off_t>(pos_), READ_AHEAD, POSIX_FADV_WILLNEED);
      hinted_ = pos_ + READ_AHEAD;
    }
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r > 0) pos_ += static_cast<uint64_t>(r);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      err = std::string("read failed: ") + errno_text(errno);
      return -1;
    }
  }

  int64_t read_view(const char** p, size_t n, std::string& err) override {
    if (view_.empty()) view_.resize(4 << 20);
    int64_t r = read(view_.data(), std::min(n, view_.size()), err);
    *p = view_.data();
    return r;
  }

  bool close_write(uint64_t& stored, std::string& err) override {
    if (::fsync(fd_) != 0) {
      err = "fsync of '" + temp_ + "' failed: " + errno_text(errno);
      abort();
      return false;
    }
    ::close(fd_);
    fd_ = -1;
    if (::rename(temp_.c_str(), final_.c_str()) != 0) {
      err = "rename to '" + final_ + "' failed: " + errno_text(errno);
      ::unlink(temp_.c_str());
      temp_.clear();
      return false;
    }
    temp_.clear();
    fsync_dir(parent_);
    stored = written;
    return true;
  }

  void close_read() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void abort() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  bool remove(const std::string& rel, std::string& err) override {
    std::string p = dir_ + "/" + rel;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      err = "cannot remove '" + p + "': " + errno_text(errno);
      return false;
    }
    return true;
  }

  bool stat(const std::string& rel, uint64_t& size, std::string& err) override {
    struct stat st;
    std::string p = dir_ + "/" + rel;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      err = "no object '" + rel + "'";
      return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }

 private:
  std::string dir_, final_, parent_, temp_;
  int fd_ = -1;
  std::vector<char> view_;
  uint64_t pos_ = 0, hinted_ = 0;
  static constexpr off_t READ_AHEAD = 32 << 20;
};

// A bounded queue of byte segments between the caller and the transfer
// thread; either side may abort, which wakes the other.
class Byte_Pipe {
 public:
  explicit Byte_Pipe(size_t max_segments) : max_(max_segments) {}
  bool push(std::vector<char>&& seg) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return q_.size() < max_ || aborted_; });
    if (aborted_) return false;
    q_.push_back(std::move(seg));
    cv_.notify_all();
    return true;
  }
  // False at the end (closed and drained) or when aborted; eof tells which.
  bool pop(std::vector<char>& seg, bool& eof) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || aborted_; });
    eof = false;
    if (aborted_) return false;
    if (q_.empty()) {
      eof = true;
      return false;
    }
    seg = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    cv_.notify_all();
  }
  void abort() {
    std::lock_guard<std::mutex> lock(m_);
    aborted_ = true;
    cv_.notify_all();
  }
  bool aborted() {
    std::lock_guard<std::mutex> lock(m_);
    return aborted_;
  }
  // Spent segments come back here so buffers are reused.
  void recycle(std::vector<char>&& seg) {
    std::lock_guard<std::mutex> lock(m_);
    if (free_.size() < max_ + 2) free_.push_back(std::move(seg));
  }
  // A spent buffer as it is (no clearing), grown to at least size bytes.
  std::vector<char> take_free(size_t size) {
    std::vector<char> v;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!free_.empty()) {
        v = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (v.size() < size) v.resize(size);
    return v;
  }
  std::vector<char> fresh(size_t cap) {
    std::vector<char> v;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!free_.empty()) {
        v = std::move(free_.back());
        free_.pop_back();
      }
    }
    v.clear();
    v.reserve(cap);
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> q_;
  std::vector<std::vector<char>> free_;
  size_t max_;
  bool closed_ = false, aborted_ = false;
};

constexpr size_t SEGMENT = 4 << 20;

size_t discard_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->size() < 65536) s->append(data, size * n);
  return size * n;
}

class Http_Backend : public Client_IO_Ex::Backend {
 public:
  Http_Backend(std::string base, std::string host, uint16_t port, bool ssl, std::string pool,
               const Client_IO_Base::Options& opts)
      : base_(std::move(base)),
        pool_(std::move(pool)),
        host_(std::move(host)),
        port_(port),
        ssl_(ssl) {
    tls_.ca_file = opts.ca_file;
    curl_init_once();
    curl_ = curl_easy_init();
    for (auto& kv : opts.headers) {
      std::string h = kv.first + ": ";
      auto t = kv.second.get_text();
      h.append(t.data(), t.size());
      headers_ = curl_slist_append(headers_, h.c_str());
      explicit_bzero(&h[0], h.size());
    }
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Http_Backend() override {
    abort();
    // The list holds the access key.
    for (curl_slist* h = headers_; h; h = h->next) explicit_bzero(h->data, std::strlen(h->data));
    if (headers_) curl_slist_free_all(headers_);
    if (curl_) curl_easy_cleanup(curl_);
  }

  std::string object_url(const std::string& rel) {
    std::string u = base_ + "/d2/pools/v1/" + pool_ + "/objects";
    size_t i = 0;
    while (i < rel.size()) {
      size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      char* e = curl_easy_escape(curl_, rel.data() + i, static_cast<int>(j - i));
      u += "/";
      u += e ? e : "";
      curl_free(e);
      i = j + 1;
    }
    return u;
  }

  void common(const std::string& url) {
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    errbuf_[0] = 0;
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
    if (ssl_) tls_.apply(curl_, host_, port_);
  }

  // libcurl's own text of a failure (names the certificate problem of a TLS
  // failure), else the code's.
  std::string curl_error(CURLcode rc) const {
    return errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  }

  // A small request without a streamed body; returns the HTTP status or 0.
  long simple(const char* method, const std::string& url, std::string& body, std::string& err,
              curl_off_t* length = nullptr) {
    common(url);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    if (std::strcmp(method, "HEAD") == 0) curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) {
      err = std::string(method) + " " + url + ": " + curl_error(rc);
      return 0;
    }
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (length) curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, length);
    return code;
  }

  static std::string describe(long code, const std::string& body) {
    std::string why = "HTTP " + std::to_string(code);
    js::Value v;
    if (js::read(body, v) && v.type() == js::obj_type)
      if (auto* e = js::object_get_str(v.get_obj(), "error")) why += ": " + *e;
    return why;
  }

  bool check(std::string& err) override {
    std::string body;
    long code = simple("GET", base_ + "/d2/pools/v1/" + pool_, body, err);
    if (code == 0) return false;
    if (code != 200) {
      err = "pool " + pool_ + ": " + describe(code, body);
      return false;
    }
    return true;
  }

  // ---- streamed write: PUT with a chunked body fed from the pipe.
  static size_t read_cb(char* buf, size_t size, size_t n, void* user) {
    auto* self = static_cast<Http_Backend*>(user);
    size_t want = size * n, got = 0;
    while (got < want) {
      if (self->seg_pos_ >= self->seg_.size()) {
        bool eof = false;
        if (!self->seg_.empty()) self->pipe_->recycle(std::move(self->seg_));
        self->seg_.clear();
        self->seg_pos_ = 0;
        if (!self->pipe_->pop(self->seg_, eof)) {
          if (eof) return got;
          return got ? got : CURL_READFUNC_ABORT;
        }
        continue;
      }
      size_t k = std::min(want - got, self->seg_.size() - self->seg_pos_);
      std::memcpy(buf + got, self->seg_.data() + self->seg_pos_, k);
      self->seg_pos_ += k;
      got += k;
    }
    return got;
  }

  bool open_write(const std::string& rel, std::string&) override {
    url_ = object_url(rel);
    rel_ = rel;
    pipe_.reset(new Byte_Pipe(3));
    cur_ = pipe_->fresh(SEGMENT);
    seg_.clear();
    seg_pos_ = 0;
    answer_.clear();
    written = 0;
    common(url_);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(2 << 20));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    rc_ = CURLE_OK;
    thread_ = std::thread([this] {
      rc_ = curl_easy_perform(curl_);
      pipe_->abort();  // wakes a writer blocked on a full pipe when the transfer ended early
    });
    return true;
  }

  std::string transfer_error() {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (rc_ != CURLE_OK && code == 0) return "PUT " + rel_ + ": " + curl_error(rc_);
    return "PUT " + rel_ + ": " + describe(code, answer_);
  }

  bool write(const void* p, size_t n, std::string& err) override {
    const char* c = static_cast<const char*>(p);
    while (n) {
      size_t k = std::min(n, SEGMENT - cur_.size());
      cur_.insert(cur_.end(), c, c + k);
      c += k;
      n -= k;
      written += k;
      if (cur_.size() == SEGMENT) {
        if (!pipe_->push(std::move(cur_))) {
          join();
          err = transfer_error();
          return false;
        }
        cur_ = pipe_->fresh(SEGMENT);
      }
    }
    return true;
  }

  // Hands buf's storage to the transfer thread; buf gets a spent buffer.
  bool write_swap(std::vector<char>& buf, size_t n, std::string& err) override {
    if (!cur_.empty()) {
      if (!pipe_->push(std::move(cur_))) {
        join();
        err = transfer_error();
        return false;
      }
      cur_ = pipe_->fresh(SEGMENT);
    }
    size_t cap = buf.size();
    std::vector<char> seg;
    seg.swap(buf);
    seg.resize(n);
    if (!pipe_->push(std::move(seg))) {
      join();
      err = transfer_error();
      return false;
    }
    buf = pipe_->take_free(cap);
    written += n;
    return true;
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  bool close_write(uint64_t& stored, std::string& err) override {
    bool pushed = cur_.empty() || pipe_->push(std::move(cur_));
    cur_.clear();
    if (pushed) pipe_->close();
    join();
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (rc_ != CURLE_OK || code < 200 || code > 299) {
      err = transfer_error();
      return false;
    }
    stored = written;
    js::Value v;
    if (js::read(answer_, v) && v.type() == js::obj_type) {
      uint64_t s = 0;
      if (js::object_get(v.get_obj(), "size", s)) stored = s;
      if (stored != written) {
        err = "PUT " + rel_ + ": the service stored " + std::to_string(stored) + " of " +
              std::to_string(written) + " bytes";
        return false;
      }
    }
    return true;
  }

  // ---- streamed read: GET whose body the transfer thread pushes into the pipe.
  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Http_Backend*>(user);
    size_t len = size * n;
    long code = 0;
    curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      if (self->answer_.size() < 65536) self->answer_.append(data, len);
      return len;
    }
    const char* c = data;
    size_t left = len;
    while (left) {
      size_t k = std::min(left, SEGMENT - self->fill_.size());
      self->fill_.insert(self->fill_.end(), c, c + k);
      c += k;
      left -= k;
      if (self->fill_.size() == SEGMENT) {
        if (!self->pipe_->push(std::move(self->fill_))) return 0;
        self->fill_ = self->pipe_->fresh(SEGMENT);
      }
    }
    return len;
  }

  bool open_read(const std::string& rel, uint64_t& size, std::string& err) override {
    url_ = object_url(rel);
    rel_ = rel;
    std::string body;
    curl_off_t len = -1;
    long code = simple("HEAD", url_, body, err, &len);
    if (code == 0) return false;
    if (code != 200 || len < 0) {
      err = "GET " + rel + ": " +
            (code == 404 ? std::string("HTTP 404: no such object") : describe(code, body));
      return false;
    }
    size = read_size = static_cast<uint64_t>(len);
    pipe_.reset(new Byte_Pipe(3));
    fill_ = pipe_->fresh(SEGMENT);
    seg_.clear();
    seg_pos_ = 0;
    answer_.clear();
    received_ = 0;
    common(url_);
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
    rc_ = CURLE_OK;
    thread_ = std::thread([this] {
      rc_ = curl_easy_perform(curl_);
      long c = 0;
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &c);
      if (rc_ == CURLE_OK && c == 200 && (fill_.empty() || pipe_->push(std::move(fill_))))
        pipe_->close();
      else
        pipe_->abort();
    });
    return true;
  }

  int64_t read_view(const char** p, size_t n, std::string& err) override {
    while (seg_pos_ >= seg_.size()) {
      if (!seg_.empty()) pipe_->recycle(std::move(seg_));
      seg_.clear();
      seg_pos_ = 0;
      bool eof = false;
      if (!pipe_->pop(seg_, eof)) {
        if (!eof) {
          join();
          err = rc_ != CURLE_OK ? "GET " + rel_ + ": " + curl_error(rc_)
                                : "GET " + rel_ + ": transfer failed";
          return -1;
        }
        if (received_ != read_size) {
          err = "GET " + rel_ + ": the object ended after " + std::to_string(received_) + " of " +
                std::to_string(read_size) + " bytes";
          return -1;
        }
        return 0;
      }
    }
    size_t k = std::min(n, seg_.size() - seg_pos_);
    *p = seg_.data() + seg_pos_;
    seg_pos_ += k;
    received_ += k;
    return static_cast<int64_t>(k);
  }

  int64_t read(void* p, size_t n, std::string& err) override {
    size_t got = 0;
    char* out = static_cast<char*>(p);
    while (got < n) {
      const char* v = nullptr;
      int64_t k = read_view(&v, n - got, err);
      if (k < 0) return -1;
      if (k == 0) break;
      std::memcpy(out + got, v, static_cast<size_t>(k));
      got += static_cast<size_t>(k);
    }
    return static_cast<int64_t>(got);
  }

  void close_read() override { abort(); }

  void abort() override {
    if (pipe_) pipe_->abort();
    join();
    pipe_.reset();
    cur_.clear();
    fill_.clear();
    seg_.clear();
  }

  bool remove(const std::string& rel, std::string& err) override {
    std::string body;
    long code = simple("DELETE", object_url(rel), body, err);
    if (code == 0) return false;
    if (code == 404 || (code >= 200 && code < 300)) return true;
    err = "DELETE " + rel + ": " + describe(code, body);
    return false;
  }

  bool stat(const std::string& rel, uint64_t& size, std::string& err) override {
    std::string body;
    curl_off_t len = -1;
    long code = simple("HEAD", object_url(rel), body, err, &len);
    if (code == 0) return false;
    if (code != 200 || len < 0) {
      err = "HEAD " + rel + ": HTTP " + std::to_string(code);
      return false;
    }
    size = static_cast<uint64_t>(len);
    return true;
  }

 private:
  std::string base_, pool_, url_, rel_;
  std::string host_;
  uint16_t port_;
  bool ssl_;
  Tls_Trust tls_;
  char errbuf_[CURL_ERROR_SIZE];
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::unique_ptr<Byte_Pipe> pipe_;
  std::vector<char> cur_, seg_, fill_;
  size_t seg_pos_ = 0;
  uint64_t received_ = 0;
  std::string answer_;
  std::thread thread_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

// ---------------------------------------------------------------- Client_IO_Ex

Client_IO_Ex::Client_IO_Ex() = default;

Client_IO_Ex::~Client_IO_Ex() {
  abort();
}

bool Client_IO_Ex::fail(const std::string& text) {
  error_ = text;
  return false;
}

bool Client_IO_Ex::connect(const std::string& url, const Options& options) {
  abort();
  backend_.reset();
  url_ = url;
  prefix_.clear();
  options_ = options;
  if (compression_effective(options.compression_method) < 0)
    return fail("unknown compression method " + std::to_string(options.compression_method));
  std::string err;
  if (url.compare(0, 7, "file://") == 0) {
    std::string dir = url.substr(7);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir[0] != '/')
      return fail("invalid pool address '" + url + "': not an absolute path");
    if (dir.find("/../") != std::string::npos ||
        (dir.size() >= 3 && dir.compare(dir.size() - 3, 3, "/..") == 0))
      return fail("invalid pool address '" + url + "': '..' is not allowed");
    backend_.reset(new File_Backend(dir));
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
    std::string rest = url.substr(host_end + marker.size());
    size_t slash = rest.find('/');
    std::string pool = rest.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
    std::string norm;
    if (pool.empty()) return fail("invalid pool address '" + url + "': no pool");
    if (!prefix.empty() && prefix.find_first_not_of('/') != std::string::npos) {
      if (!normalize_object_path(prefix, norm, &err)) return fail(err);
      prefix = norm;
    } else {
      prefix.clear();
    }
    prefix_ = prefix;
    backend_.reset(new Http_Backend(base, host, port, ssl, pool, options));
  } else {
    return fail("unsupported pool address '" + url + "'");
  }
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
  full = prefix_.empty() ? rel : prefix_ + "/" + rel;
  return true;
}

bool Client_IO_Ex::open(const std::string& path, int mode) {
  if (!backend_) return fail("not connected");
  abort();
  std::string full, err;
  if (!full_path(path, full, err)) return fail(err);
  path_ = path;
  moved_ = 0;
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
  if (!pace_start_ns_) pace_start_ns_ = now_ns;
  moved_ += n;
  int64_t due_ns = pace_start_ns_ + static_cast<int64_t>(static_cast<double>(moved_) * 1e9 /
                                                         static_cast<double>(rate));
  if (due_ns > now_ns) std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - now_ns));
}

bool Client_IO_Ex::write(const void* data, size_t n) {
  if (mode_ != MODE_WRITE) return fail("no object is open for writing");
  std::string err;
  if (!backend_->write(data, n, err)) {
    abort();
    return fail(err);
  }
  pace(n);
  return true;
}

bool Client_IO_Ex::write_swap(std::vector<char>& buf, size_t n) {
  if (mode_ != MODE_WRITE) return fail("no object is open for writing");
  if (n > buf.size()) return fail("write beyond the buffer");
  std::string err;
  if (!backend_->write_swap(buf, n, err)) {
    abort();
    return fail(err);
  }
  pace(n);
  return true;
}

int64_t Client_IO_Ex::read(void* data, size_t n) {
  if (mode_ != MODE_READ) {
    fail("no object is open for reading");
    return -1;
  }
  std::string err;
  int64_t r = backend_->read(data, n, err);
  if (r < 0) {
    fail(err);
    return -1;
  }
  pace(static_cast<size_t>(r));
  return r;
}

int64_t Client_IO_Ex::read_view(const char** data, size_t n) {
  if (mode_ != MODE_READ) {
    fail("no object is open for reading");
    return -1;
  }
  std::string err;
  int64_t r = backend_->read_view(data, n, err);
  if (r < 0) {
    fail(err);
    return -1;
  }
  pace(static_cast<size_t>(r));
  return r;
}

bool Client_IO_Ex::close() {
  if (!backend_ || mode_ == 0) return fail("no object is open");
  int mode = mode_;
  mode_ = 0;
  if (mode == MODE_READ) {
    backend_->close_read();
    return true;
  }
  uint64_t stored = 0;
  std::string err;
  if (!backend_->close_write(stored, err)) {
    backend_->abort();
    return fail(err);
  }
  storage_size_ += stored;
  return true;
}

void Client_IO_Ex::abort() {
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
  return mode_ == MODE_READ ? backend_->read_size : backend_->written;
}

}  // namespace corvanta

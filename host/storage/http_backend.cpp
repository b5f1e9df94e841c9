#include "host/storage/http_backend.h"

#include "host/http/tls_trust.h"
#include "host/storage/byte_pipe.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <curl/curl.h>

#include <cstring>
#include <thread>
#include <vector>

namespace js = json_spirit;

namespace corvanta {

namespace {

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

  // Sets the handle up for a streamed transfer of url_ through a new pipe;
  // returns the first buffer for the pipe's producer.
  std::vector<char> begin_stream() {
    pipe_.reset(new Byte_Pipe(3));
    seg_.clear();
    seg_pos_ = 0;
    answer_.clear();
    common(url_);
    return pipe_->fresh(SEGMENT);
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
    cur_ = begin_stream();
    written = 0;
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
    fill_ = begin_stream();
    received_ = 0;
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

std::unique_ptr<Client_IO_Ex::Backend> make_http_backend(const std::string& base,
                                                         const std::string& host, uint16_t port,
                                                         bool ssl, const std::string& pool,
                                                         const Client_IO_Base::Options& options) {
  return std::unique_ptr<Client_IO_Ex::Backend>(
      new Http_Backend(base, host, port, ssl, pool, options));
}

}  // namespace corvanta

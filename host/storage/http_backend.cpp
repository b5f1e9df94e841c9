#include "host/storage/http_backend.h"

#include "host/http/tls_trust.h"
#include "host/storage/byte_pipe.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <curl/curl.h>

#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace js = json_spirit;

namespace corvanta {

namespace {

// Pieces of a body between the caller and a transfer thread.
constexpr size_t SEGMENT = 4 << 20;
// Segments queued in a write's pipe.
constexpr size_t WRITE_DEPTH = 3;
// A read: at most this many connections at once (read_streams()), segments
// queued in each one's pipe, and bytes per ranged request when there are
// several.
constexpr size_t MAX_READ_STREAMS = 4;
constexpr size_t READ_DEPTH = 3;
constexpr uint64_t WINDOW = 24 << 20;
// libcurl's receive buffer.
constexpr size_t READ_BUFFER = 1 << 20;
// libcurl's upload buffer (its largest).
constexpr long UPLOAD_BUFFER = 2 << 20;

// Connections per read: a second one costs a transfer thread on each side,
// so it helps only where cores are to spare (or the network, not the
// machine, limits one connection). CORVANTA_STORAGE_READ_STREAMS (1 to 4)
// sets it.
size_t read_streams() {
  if (const char* v = std::getenv("CORVANTA_STORAGE_READ_STREAMS")) {
    int n = std::atoi(v);
    if (n >= 1 && n <= static_cast<int>(MAX_READ_STREAMS)) return static_cast<size_t>(n);
  }
  return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

// Ends a transfer whose pipe was aborted even while it waits on the network.
int stop_when_aborted(void* pipe, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Byte_Pipe*>(pipe)->aborted() ? 1 : 0;
}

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
    for (auto& f : fetches_)
      if (f && f->curl != curl_) curl_easy_cleanup(f->curl);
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

  // Resets a handle for a request of url (on the caller's thread: the
  // trust rules are not synchronised).
  void setup(CURL* c, char* errbuf, const std::string& url) {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    errbuf[0] = 0;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (ssl_) tls_.apply(c, host_, port_);
  }
  void common(const std::string& url) { setup(curl_, errbuf_, url); }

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
    pipe_.reset(new Byte_Pipe(WRITE_DEPTH));
    seg_.clear();
    seg_pos_ = 0;
    answer_.clear();
    common(url_);
    cur_ = pipe_->fresh(SEGMENT);
    written = 0;
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(curl_, CURLOPT_READDATA, this);
    curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, stop_when_aborted);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, pipe_.get());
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
    cur_ = std::vector<char>();
    if (pushed) pipe_->close();
    join();
    pipe_.reset();
    seg_ = std::vector<char>();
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

  // ---- streamed read: one GET, or ranged GETs on several connections.
  //
  // With several connections (read_streams()), an object larger than two
  // windows is cut into windows of WINDOW bytes;
  // connection i fetches windows i, i + n, i + 2n, ... in order on its own
  // thread and pushes their bytes into its own pipe, and read_view takes
  // the windows back in order, so the next windows arrive while one is
  // read. A service that answers the first ranged request with the whole
  // object (200) is read on that one connection. Every answer is checked
  // before a byte of it goes into a pipe: the range asked for, of an
  // object of the size the HEAD gave.

  struct Fetch {
    Http_Backend* owner = nullptr;
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE];
    std::unique_ptr<Byte_Pipe> pipe;
    std::thread thread;
    std::vector<char> fill;
    // Written by the transfer thread; the caller reads them after a pop
    // (ordered by the pipe's lock) or after joining it.
    std::string error;
    bool whole = false;  // the first window's answer was the whole object
    // The window under way.
    uint64_t start = 0, length = 0, got = 0;
    bool ranged = false, checked = false, accepted = false;
    std::string content_range, answer;
  };

  static size_t fetch_header_cb(char* data, size_t size, size_t n, void* user) {
    auto* f = static_cast<Fetch*>(user);
    size_t len = size * n;
    static const char NAME[] = "content-range:";
    if (len > sizeof NAME - 1 && strncasecmp(data, NAME, sizeof NAME - 1) == 0) {
      f->content_range.assign(data + sizeof NAME - 1, len - (sizeof NAME - 1));
      size_t b = f->content_range.find_first_not_of(" \t");
      size_t e = f->content_range.find_last_not_of(" \t\r\n");
      f->content_range = b == std::string::npos ? "" : f->content_range.substr(b, e - b + 1);
    }
    return len;
  }

  // Whether the answer now arriving is the bytes asked for; else f.error
  // says why (empty for an HTTP error, told from its body afterwards).
  bool accept(Fetch& f) {
    long code = 0;
    curl_easy_getinfo(f.curl, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t len = -1;
    curl_easy_getinfo(f.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (code == 206 && f.ranged) {
      std::string want = "bytes " + std::to_string(f.start) + "-" +
                         std::to_string(f.start + f.length - 1) + "/" + std::to_string(read_size);
      if (f.content_range == want) return true;
      f.error = "GET " + rel_ + ": the service answered range '" + f.content_range + "' where '" +
                want + "' was asked (the object changed while it was read?)";
      return false;
    }
    if (code == 200 && (!f.ranged || f.start == 0)) {
      if (len >= 0 && static_cast<uint64_t>(len) != read_size) {
        f.error = "GET " + rel_ + ": the object has " + std::to_string(len) + " bytes, not " +
                  std::to_string(read_size) + " (it changed while it was read?)";
        return false;
      }
      if (f.ranged) f.whole = true;
      f.length = read_size;
      return true;
    }
    return false;
  }

  static size_t fetch_write_cb(char* data, size_t size, size_t n, void* user) {
    auto* f = static_cast<Fetch*>(user);
    size_t len = size * n;
    if (!f->checked) {
      f->checked = true;
      f->accepted = f->owner->accept(*f);
    }
    if (!f->accepted) {
      if (!f->error.empty()) return 0;
      if (f->answer.size() < 65536) f->answer.append(data, len);
      return len;
    }
    if (len > f->length - f->got) {
      f->error = "GET " + f->owner->rel_ + ": the service sent more bytes than asked for";
      return 0;
    }
    f->got += len;
    for (size_t left = len; left;) {
      size_t k = std::min(left, SEGMENT - f->fill.size());
      f->fill.insert(f->fill.end(), data, data + k);
      data += k;
      left -= k;
      if (f->fill.size() == SEGMENT) {
        if (!f->pipe->push(std::move(f->fill))) return 0;
        f->fill = f->pipe->fresh(SEGMENT);
      }
    }
    return len;
  }

  // Fetches one window into f's pipe; false with f.error set on failure
  // (left empty when the reader stopped).
  bool fetch_window(Fetch& f, uint64_t start, uint64_t length, bool ranged) {
    f.start = start;
    f.length = length;
    f.got = 0;
    f.ranged = ranged;
    f.checked = f.accepted = false;
    f.content_range.clear();
    f.answer.clear();
    std::string range = std::to_string(start) + "-" + std::to_string(start + length - 1);
    curl_easy_setopt(f.curl, CURLOPT_RANGE, ranged ? range.c_str() : nullptr);
    f.errbuf[0] = 0;
    CURLcode rc = curl_easy_perform(f.curl);
    if (f.pipe->aborted() || !f.error.empty()) return false;
    long code = 0;
    curl_easy_getinfo(f.curl, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
      f.error = "GET " + rel_ + ": " +
                (f.errbuf[0] ? std::string(f.errbuf) : std::string(curl_easy_strerror(rc)));
      return false;
    }
    if (!f.accepted) {
      f.error = "GET " + rel_ + ": " +
                (code == 404 ? std::string("HTTP 404: no such object") : describe(code, f.answer));
      return false;
    }
    if (f.got != f.length) {
      f.error = "GET " + rel_ + ": the object ended after " + std::to_string(f.start + f.got) +
                " of " + std::to_string(read_size) + " bytes";
      return false;
    }
    if (!f.fill.empty()) {
      if (!f.pipe->push(std::move(f.fill))) return false;
      f.fill = f.pipe->fresh(SEGMENT);
    }
    return true;
  }

  // Bytes of window w of an object read in the given number of windows.
  uint64_t window_length(uint64_t w, uint64_t windows) const {
    return windows == 1 ? read_size : std::min<uint64_t>(WINDOW, read_size - w * WINDOW);
  }

  // Sets fetch i's handle up for a GET of url_ (on the caller's thread) and
  // starts its thread on windows i, i + streams_, ...
  void start_fetch(size_t i) {
    if (!fetches_[i]) {
      fetches_[i].reset(new Fetch);
      fetches_[i]->owner = this;
      fetches_[i]->curl = i == 0 ? curl_ : curl_easy_init();
    }
    Fetch& f = *fetches_[i];
    setup(f.curl, f.errbuf, url_);
    curl_easy_setopt(f.curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(f.curl, CURLOPT_WRITEFUNCTION, fetch_write_cb);
    curl_easy_setopt(f.curl, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(f.curl, CURLOPT_HEADERFUNCTION, fetch_header_cb);
    curl_easy_setopt(f.curl, CURLOPT_HEADERDATA, &f);
    curl_easy_setopt(f.curl, CURLOPT_BUFFERSIZE, static_cast<long>(READ_BUFFER));
    f.pipe.reset(new Byte_Pipe(READ_DEPTH));
    curl_easy_setopt(f.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(f.curl, CURLOPT_XFERINFOFUNCTION, stop_when_aborted);
    curl_easy_setopt(f.curl, CURLOPT_XFERINFODATA, f.pipe.get());
    f.fill = f.pipe->fresh(SEGMENT);
    f.error.clear();
    f.whole = false;
    const uint64_t windows = windows_, step = streams_;
    const bool ranged = windows > 1;
    f.thread = std::thread([this, &f, i, windows, step, ranged] {
      for (uint64_t w = i; w < windows; w += step) {
        if (!fetch_window(f, w * WINDOW, window_length(w, windows), ranged)) {
          f.pipe->abort();
          return;
        }
        if (f.whole) break;
      }
      f.pipe->close();
    });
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
    received_ = 0;
    window_ = 0;
    seg_.clear();
    seg_pos_ = 0;
    seg_from_ = 0;
    finished_ = false;
    streams_ = 0;
    if (read_size == 0) {
      windows_ = 0;
      return true;
    }
    size_t streams = read_streams();
    windows_ = streams > 1 && read_size > 2 * WINDOW ? (read_size + WINDOW - 1) / WINDOW : 1;
    streams_ = static_cast<size_t>(std::min<uint64_t>(windows_, streams));
    win_left_ = window_length(0, windows_);
    // The others start once the first answer shows the service sends ranges.
    start_fetch(0);
    return true;
  }

  // The end of the object: every connection must have ended cleanly.
  int64_t finish_read(std::string& err) {
    if (!finished_) {
      finished_ = true;
      for (size_t i = 0; i < streams_; ++i) {
        if (!fetches_[i] || !fetches_[i]->thread.joinable()) continue;
        Fetch& f = *fetches_[i];
        std::vector<char> extra;
        bool eof = false;
        bool more = f.pipe->pop(extra, eof);
        f.thread.join();
        if (more || !eof) {
          err =
              more ? "GET " + rel_ + ": the service sent more bytes than the object has" : f.error;
          if (err.empty()) err = "GET " + rel_ + ": transfer failed";
          finished_ = false;
          return -1;
        }
      }
    }
    return 0;
  }

  int64_t read_view(const char** p, size_t n, std::string& err) override {
    while (seg_pos_ >= seg_.size()) {
      if (!seg_.empty()) fetches_[seg_from_]->pipe->recycle(std::move(seg_));
      seg_.clear();
      seg_pos_ = 0;
      if (win_left_ == 0 || windows_ == 0) {
        if (windows_ == 0 || ++window_ >= windows_) return finish_read(err);
        win_left_ = window_length(window_, windows_);
      }
      seg_from_ = static_cast<size_t>(window_ % streams_);
      Fetch& f = *fetches_[seg_from_];
      bool eof = false;
      if (!f.pipe->pop(seg_, eof)) {
        seg_.clear();
        if (f.thread.joinable()) f.thread.join();
        err = f.error;
        if (err.empty())
          err = "GET " + rel_ + ": the object ended after " + std::to_string(received_) + " of " +
                std::to_string(read_size) + " bytes";
        return -1;
      }
      if (window_ == 0 && windows_ > 1 && received_ == 0 && seg_from_ == 0) {
        if (f.whole) {
          windows_ = 1;
          streams_ = 1;
          win_left_ = read_size;
        } else {
          for (size_t i = 1; i < streams_; ++i) start_fetch(i);
        }
      }
      if (seg_.size() > win_left_) {  // the transfer threads never cross a window
        err = "GET " + rel_ + ": internal error: a piece crosses its window";
        return -1;
      }
      win_left_ -= seg_.size();
      received_ += seg_.size();
    }
    size_t k = std::min(n, seg_.size() - seg_pos_);
    *p = seg_.data() + seg_pos_;
    seg_pos_ += k;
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

  // Stops every transfer and lets go of the buffers.
  void abort() override {
    if (pipe_) pipe_->abort();
    for (auto& f : fetches_)
      if (f && f->pipe) f->pipe->abort();
    join();
    for (auto& f : fetches_) {
      if (!f) continue;
      if (f->thread.joinable()) f->thread.join();
      f->pipe.reset();
      f->fill = std::vector<char>();
    }
    pipe_.reset();
    cur_ = std::vector<char>();
    seg_ = std::vector<char>();
    seg_pos_ = 0;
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
  // A write: its pipe and the segment being filled; the transfer thread's
  // segment being sent is seg_.
  std::unique_ptr<Byte_Pipe> pipe_;
  std::vector<char> cur_;
  // A read: its connections, windows and the segment being read (seg_,
  // from fetches_[seg_from_]).
  std::array<std::unique_ptr<Fetch>, MAX_READ_STREAMS> fetches_;
  size_t streams_ = 0, seg_from_ = 0;
  uint64_t windows_ = 0, window_ = 0, win_left_ = 0;
  bool finished_ = false;
  std::vector<char> seg_;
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

#include "host/storage/http_backend.h"

#include "host/http/http_connection.h"
#include "host/http/tls_trust.h"
#include "host/log.h"
#include "host/storage/byte_pipe.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <curl/curl.h>

#include <strings.h>
#include <sys/mman.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace js = json_spirit;

namespace corvanta {

namespace {

// Pieces of a body between the caller and a transfer thread, and the
// buffer of a read on one connection (a multiple of HUGE_PAGE).
constexpr size_t SEGMENT = 4 << 20;
constexpr size_t HUGE_PAGE = 2 << 20;
// Segments queued in a write's pipe.
constexpr size_t WRITE_DEPTH = 3;
// A read: at most this many connections at once (read_streams()), segments
// queued in each one's pipe, and bytes per ranged request when there are
// several.
constexpr size_t MAX_READ_STREAMS = 4;
constexpr size_t READ_DEPTH = 3;
constexpr uint64_t WINDOW = 24 << 20;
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

// Notes an answer's "Accept-Ranges: bytes" (into a bool).
size_t note_ranges(char* data, size_t size, size_t n, void* user) {
  static const char NAME[] = "accept-ranges:";
  size_t len = size * n;
  if (len > sizeof NAME - 1 && strncasecmp(data, NAME, sizeof NAME - 1) == 0) {
    std::string v(data + sizeof NAME - 1, len - (sizeof NAME - 1));
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.find("bytes") != std::string::npos) *static_cast<bool*>(user) = true;
  }
  return len;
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
    head_lines_.reserve(4096);  // appended in place: no stray copy of the key
    for (auto& kv : opts.headers) {
      std::string h = kv.first + ": ";
      auto t = kv.second.get_text();
      h.append(t.data(), t.size());
      headers_ = curl_slist_append(headers_, h.c_str());
      if (h.find_first_of("\r\n") == std::string::npos)
        head_lines_.append(h).append("\r\n");
      else
        VLOG_WARNING(
            "The header '%s' of the storage client holds a line break; object reads go "
            "without it.\n",
            kv.first.c_str());
      explicit_bzero(&h[0], h.size());
    }
    headers_ = curl_slist_append(headers_, "Expect:");
  }
  ~Http_Backend() override {
    abort();
    for (auto& f : fetches_) f.reset();
    if (!head_lines_.empty()) explicit_bzero(&head_lines_[0], head_lines_.size());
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
  // ranges: set when the answer says the service takes byte ranges.
  long simple(const char* method, const std::string& url, std::string& body, std::string& err,
              curl_off_t* length = nullptr, bool* ranges = nullptr) {
    common(url);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    if (std::strcmp(method, "HEAD") == 0) curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    if (ranges) {
      *ranges = false;
      curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, note_ranges);
      curl_easy_setopt(curl_, CURLOPT_HEADERDATA, ranges);
    }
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

  // ---- streamed read: GETs on connections of their own (Http_Connection),
  // the body received straight into our buffers.
  //
  // One connection (the default on a small machine, and for a service that
  // does not take ranges): read_view fills one buffer on the caller's
  // thread and hands out views of it; the socket's buffer keeps the data
  // coming meanwhile. Several connections (read_streams(), when the HEAD
  // says "Accept-Ranges: bytes"): an object larger than two windows is cut
  // into windows of WINDOW bytes; connection i fetches windows i, i + n,
  // i + 2n, ... in order on its own thread and pushes their bytes into its
  // own pipe, and read_view takes the windows back in order, so the next
  // windows arrive while one is read. A service that answers the first ranged request with
  // the whole object (200) is read on that one connection. Every answer is
  // checked before a byte of its body is taken: the range asked for, of an
  // object of the size the HEAD gave.

  struct Fetch {
    Http_Connection conn;
    // Several connections: the pipe to the caller and the transfer thread.
    std::unique_ptr<Byte_Pipe> pipe;
    std::thread thread;
    // Written by the transfer thread; the caller reads them after a pop
    // (ordered by the pipe's lock) or after joining it.
    std::string error;
    bool whole = false;  // the first window's answer was the whole object
    // The window under way.
    uint64_t start = 0, length = 0;
  };

  // Fetch i, its connection set up on first use (on the caller's thread:
  // the trust rules are not synchronised).
  Fetch* fetch(size_t i, std::string& err) {
    if (!fetches_[i]) {
      std::unique_ptr<Fetch> f(new Fetch);
      if (!f->conn.init(base_, host_, port_, ssl_, tls_, head_lines_)) {
        err = "GET " + rel_ + ": libcurl could not make a handle";
        return nullptr;
      }
      fetches_[i] = std::move(f);
    }
    return fetches_[i].get();
  }

  // Sends the GET of a window (the whole object when not ranged) and checks
  // its answer; false with err set (empty when the reader stopped).
  bool begin_window(Fetch& f, uint64_t start, uint64_t length, bool ranged, std::string& err) {
    f.start = start;
    f.length = length;
    std::string range;
    if (ranged)
      range = "Range: bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1) +
              "\r\n";
    Http_Connection::Answer a;
    if (!f.conn.request("GET", target_, range, a, err)) {
      if (!err.empty()) err = "GET " + rel_ + ": " + err;
      return false;
    }
    if (a.status == 206 && ranged) {
      std::string want = "bytes " + std::to_string(start) + "-" +
                         std::to_string(start + length - 1) + "/" + std::to_string(read_size);
      if (a.content_range != want) {
        err = "GET " + rel_ + ": the service answered range '" + a.content_range + "' where '" +
              want + "' was asked (the object changed while it was read?)";
      } else if (a.length != length) {
        err = "GET " + rel_ + ": the service answered " + std::to_string(a.length) +
              " bytes for a range of " + std::to_string(length);
      } else {
        return true;
      }
      f.conn.close();
      return false;
    }
    if (a.status == 200 && (!ranged || start == 0)) {
      if (a.length != read_size) {
        err = "GET " + rel_ + ": the object has " + std::to_string(a.length) + " bytes, not " +
              std::to_string(read_size) + " (it changed while it was read?)";
        f.conn.close();
        return false;
      }
      if (ranged) f.whole = true;
      f.length = read_size;
      return true;
    }
    // An error, or an answer not asked for: its body tells why.
    std::string body, ignored;
    char buf[4096];
    while (body.size() < 65536) {
      int64_t k = f.conn.read_body(buf, sizeof buf, ignored);
      if (k <= 0) break;
      body.append(buf, static_cast<size_t>(k));
    }
    if (f.conn.body_left() > 0) f.conn.close();
    err = "GET " + rel_ + ": " +
          (a.status == 404 ? std::string("HTTP 404: no such object") : describe(a.status, body));
    return false;
  }

  // Up to n bytes of the window's body: > 0, or -1 with err set (empty
  // when the reader stopped).
  int64_t take_body(Fetch& f, char* p, size_t n, std::string& err) {
    int64_t k = f.conn.read_body(p, n, err);
    if (k > 0) return k;
    if (k == 0)
      err = "GET " + rel_ + ": the object ended after " +
            std::to_string(f.start + f.length - f.conn.body_left()) + " of " +
            std::to_string(read_size) + " bytes";
    else if (!err.empty())
      err = "GET " + rel_ + ": " + err;
    return -1;
  }

  // Fetches one window into f's pipe, in segments filled whole.
  bool fetch_window(Fetch& f, uint64_t start, uint64_t length, bool ranged, std::string& err) {
    if (!begin_window(f, start, length, ranged, err)) return false;
    for (uint64_t left = f.length; left;) {
      std::vector<char> seg = f.pipe->take_free(SEGMENT);
      size_t want = static_cast<size_t>(std::min<uint64_t>(SEGMENT, left)), got = 0;
      while (got < want) {
        int64_t k = take_body(f, seg.data() + got, want - got, err);
        if (k < 0) return false;
        got += static_cast<size_t>(k);
      }
      seg.resize(got);
      left -= got;
      if (!f.pipe->push(std::move(seg))) {
        err.clear();
        return false;
      }
    }
    return true;
  }

  // Bytes of window w of an object read in the given number of windows.
  uint64_t window_length(uint64_t w, uint64_t windows) const {
    return windows == 1 ? read_size : std::min<uint64_t>(WINDOW, read_size - w * WINDOW);
  }

  // Starts fetch i's thread on windows i, i + streams_, ...
  bool start_fetch(size_t i, std::string& err) {
    Fetch* fp = fetch(i, err);
    if (!fp) return false;
    Fetch& f = *fp;
    f.conn.restart();
    f.pipe.reset(new Byte_Pipe(READ_DEPTH));
    f.error.clear();
    f.whole = false;
    const uint64_t windows = windows_, step = streams_;
    const bool ranged = windows > 1;
    f.thread = std::thread([this, &f, i, windows, step, ranged] {
      for (uint64_t w = i; w < windows; w += step) {
        std::string err;
        if (!fetch_window(f, w * WINDOW, window_length(w, windows), ranged, err)) {
          f.error = err;
          f.pipe->abort();
          return;
        }
        if (f.whole) break;
      }
      f.pipe->close();
    });
    return true;
  }

  bool open_read(const std::string& rel, uint64_t& size, std::string& err) override {
    url_ = object_url(rel);
    target_ = url_.substr(base_.size());
    rel_ = rel;
    std::string body;
    curl_off_t len = -1;
    bool ranges = false;
    long code = simple("HEAD", url_, body, err, &len, &ranges);
    if (code == 0) return false;
    if (code != 200 || len < 0) {
      err = "GET " + rel + ": " +
            (code == 404 ? std::string("HTTP 404: no such object") : describe(code, body));
      return false;
    }
    size = read_size = static_cast<uint64_t>(len);
    received_ = 0;
    window_ = 0;
    piece_ = nullptr;
    piece_len_ = piece_pos_ = 0;
    seg_from_ = 0;
    finished_ = false;
    requested_ = threaded_ = false;
    read_error_.clear();
    streams_ = 0;
    if (read_size == 0) {
      windows_ = 0;
      return true;
    }
    size_t streams = ranges ? read_streams() : 1;
    windows_ = streams > 1 && read_size > 2 * WINDOW ? (read_size + WINDOW - 1) / WINDOW : 1;
    streams_ = static_cast<size_t>(std::min<uint64_t>(windows_, streams));
    win_left_ = window_length(0, windows_);
    threaded_ = streams_ > 1;
    if (!threaded_) return true;  // the GET goes out with the first read
    // The others start once the first answer shows the service sends ranges.
    return start_fetch(0, err);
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

  // One connection: the next buffer-full of the body, on this thread. A
  // failure stays: later calls give the same error.
  bool fill_buffer(std::string& err) {
    if (!read_error_.empty()) {
      err = read_error_;
      return false;
    }
    if (!fill_from_connection(err)) {
      if (err.empty()) err = "GET " + rel_ + ": transfer failed";
      read_error_ = err;
      return false;
    }
    return true;
  }

  bool fill_from_connection(std::string& err) {
    Fetch* f = fetch(0, err);
    if (!f) return false;
    if (!requested_) {
      f->conn.restart();
      if (!begin_window(*f, 0, read_size, false, err)) return false;
      requested_ = true;
    }
    if (!buf_) {
      // Aligned for huge pages, which the kernel's copy into it walks much
      // faster than 4 KiB ones (where the system gives them on request).
      buf_.reset(static_cast<char*>(std::aligned_alloc(HUGE_PAGE, SEGMENT)));
      if (!buf_) {
        err = "GET " + rel_ + ": out of memory";
        return false;
      }
      ::madvise(buf_.get(), SEGMENT, MADV_HUGEPAGE);
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(SEGMENT, read_size - received_)), got = 0;
    while (got < want) {
      int64_t k = take_body(*f, buf_.get() + got, want - got, err);
      if (k < 0) return false;
      got += static_cast<size_t>(k);
    }
    piece_ = buf_.get();
    piece_len_ = got;
    received_ += got;
    return true;
  }

  int64_t read_view(const char** p, size_t n, std::string& err) override {
    while (piece_pos_ >= piece_len_) {
      piece_len_ = piece_pos_ = 0;
      if (!threaded_) {
        if (received_ >= read_size) return 0;
        if (!fill_buffer(err)) return -1;
        break;
      }
      if (!seg_.empty()) fetches_[seg_from_]->pipe->recycle(std::move(seg_));
      seg_.clear();
      if (win_left_ == 0) {
        if (++window_ >= windows_) return finish_read(err);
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
          for (size_t i = 1; i < streams_; ++i)
            if (!start_fetch(i, err)) return -1;
        }
      }
      if (seg_.size() > win_left_) {  // the transfer threads never cross a window
        err = "GET " + rel_ + ": internal error: a piece crosses its window";
        return -1;
      }
      win_left_ -= seg_.size();
      received_ += seg_.size();
      piece_ = seg_.data();
      piece_len_ = seg_.size();
    }
    size_t k = std::min(n, piece_len_ - piece_pos_);
    *p = piece_ + piece_pos_;
    piece_pos_ += k;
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

  // Stops every transfer and lets go of the pipes' buffers; a connection
  // left in the middle of an answer is closed, the others are kept.
  void abort() override {
    if (pipe_) pipe_->abort();
    for (auto& f : fetches_) {
      if (!f) continue;
      if (f->pipe) f->pipe->abort();
      if (f->thread.joinable()) f->conn.stop();
    }
    join();
    for (auto& f : fetches_) {
      if (!f) continue;
      if (f->thread.joinable()) f->thread.join();
      f->conn.restart();
      if (f->conn.body_left() > 0) f->conn.close();
      f->pipe.reset();
    }
    pipe_.reset();
    cur_ = std::vector<char>();
    seg_ = std::vector<char>();
    piece_ = nullptr;
    piece_len_ = piece_pos_ = 0;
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
  // Header lines of every object GET (hold the access key).
  std::string head_lines_;
  // A read: its connections and windows; the piece being handed out, in
  // buf_ (one connection) or seg_ (from fetches_[seg_from_]). During a
  // write, seg_ and seg_pos_ are the transfer thread's segment being sent.
  std::string target_;
  std::array<std::unique_ptr<Fetch>, MAX_READ_STREAMS> fetches_;
  size_t streams_ = 0, seg_from_ = 0;
  uint64_t windows_ = 0, window_ = 0, win_left_ = 0;
  bool threaded_ = false;  // the connections run on transfer threads
  bool finished_ = false, requested_ = false;
  std::string read_error_;  // of a read on this thread that failed
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::vector<char> seg_;
  std::unique_ptr<char, Free> buf_;
  size_t seg_pos_ = 0;
  const char* piece_ = nullptr;
  size_t piece_len_ = 0, piece_pos_ = 0;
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

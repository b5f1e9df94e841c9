/*
 * Keeps one HTTP/1.1 connection to a service open across a series of requests. libcurl only makes
 * the connection (through a proxy tunnel, and with TLS when asked). After connect(), requests are
 * written and answers read by hand, on the raw socket or through curl_easy_send/recv for TLS.
 * request() sends a request and reads the answer's head into in_. read_body() then hands out the
 * body, starting with what in_ holds beyond the head, and body_ended() decides whether the
 * connection carries the next request. stop() may come from another thread: under m_ it shuts the
 * socket down, so a blocked poll or receive returns.
 */
#include "host/http/http_connection.h"

#include "host/http/http_message.h"

#include <curl/curl.h>

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace corvanta {

namespace {

// libcurl writes up to CURL_ERROR_SIZE bytes into the buffer given as CURLOPT_ERRORBUFFER
// (errbuf_, in init()); the build fails if that exceeds 256.
static_assert(CURL_ERROR_SIZE <= 256, "libcurl's error buffer is larger than ours");

// A plain connection's reader is woken for this much at a time (fewer,
// larger receives; the end of a body lowers it).
constexpr size_t LOW_WATER = 256 << 10;
// Answer heads: read in pieces of this size, refused past the limit.
constexpr size_t HEAD_PIECE = 16 << 10;
// With 16 KiB pieces, a head is refused once 64 KiB (four pieces) have come without its blank
// line.
constexpr size_t HEAD_LIMIT = 64 << 10;

CURL* handle(void* c) {
  return static_cast<CURL*>(c);
}

// Ends a connect under way once stop() was called.
int stop_connecting(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this during curl_easy_perform because NOPROGRESS is off; a nonzero return aborts
  // the connect.
  return static_cast<Http_Connection*>(self)->stopped() ? 1 : 0;
}

void wipe(std::string& s) {
  // Overwrites the bytes before clear(), which keeps the buffer but not what it held;
  // explicit_bzero is not removed as a dead store.
  if (!s.empty()) explicit_bzero(&s[0], s.size());
  s.clear();
}

bool same_text(std::string_view a, const char* b) {
  // The length is compared first, so strncasecmp never reads past the end of b and a mere prefix
  // does not match.
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Whether a comma-separated header value holds token (without case).
bool has_token(std::string_view v, const char* token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    // Each element is trimmed, so "Keep-Alive, close" yields both tokens.
    if (same_text(http_trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// An answer's head, without its final empty line. keep: the service keeps
// the connection open after it; has_body: a body of answer.length follows.
bool parse_head(std::string_view head, bool head_only, Http_Connection::Answer& answer, bool& keep,
                bool& has_body, std::string& why) {
  // The status line runs to the first CRLF; without one, the whole head is the status line and no
  // headers remain.
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  // "HTTP/1.x NNN[ reason]"
  if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || status[7] < '0' ||
      status[7] > '9' || status[8] != ' ' || (status.size() > 12 && status[12] != ' ') ||
      !std::all_of(status.begin() + 9, status.begin() + 12,
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      status[9] == '0') {
    why = "the service's answer does not begin with an HTTP/1 status line";
    return false;
  }
  // HTTP/1.0 closes by default unless keep-alive is sent; any other minor version keeps the
  // connection by default.
  const bool http10 = status[7] == '0';
  answer = Http_Connection::Answer();
  // "HTTP/1.1 404 Not Found" gives 4*100+0*10+4 = 404. A leading '0' was refused above, so the
  // value runs from 100 to 999.
  answer.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  // 1xx answers are refused, not skipped, so no final answer after them is ever looked for.
  if (answer.status < 200) {
    why = "the service sent an interim answer (HTTP " + std::to_string(answer.status) +
          "), which this client does not take";
    return false;
  }
  bool has_length = false, close = false, keep_alive = false, has_range = false;
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    // Refuses continuation lines (leading space or tab), lines with no name, and names that hold
    // whitespace.
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos ||
        colon == 0 || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      why = "the service's answer has a malformed header line";
      return false;
    }
    std::string_view name = line.substr(0, colon), value = http_trim(line.substr(colon + 1));
    if (same_text(name, "Content-Length")) {
      uint64_t n = 0;
      // A repeated Content-Length is accepted only when it carries the same value.
      if (!parse_http_number(value, n) || (has_length && n != answer.length)) {
        why = "the service's answer has an invalid Content-Length";
        return false;
      }
      has_length = true;
      answer.length = n;
    } else if (same_text(name, "Transfer-Encoding")) {
      why =
          "the service's answer has a Transfer-Encoding; this client reads only bodies of a "
          "given Content-Length";
      return false;
    } else if (same_text(name, "Content-Range")) {
      if (has_range && value != answer.content_range) {
        why = "the service's answer has two Content-Range headers";
        return false;
      }
      has_range = true;
      answer.content_range.assign(value.data(), value.size());
    } else if (same_text(name, "Connection")) {
      close = close || has_token(value, "close");
      keep_alive = keep_alive || has_token(value, "keep-alive");
    }
  }
  // HEAD answers and 204/304 carry no body whatever the headers say. For HEAD the parsed length is
  // kept, so the caller sees the announced size.
  has_body = !head_only && answer.status != 204 && answer.status != 304;
  if (has_body && !has_length) {
    why = "the service's answer (HTTP " + std::to_string(answer.status) + ") has no Content-Length";
    return false;
  }
  if (!has_body && !head_only) answer.length = 0;
  // HTTP/1.1 with no Connection header keeps the connection, as does HTTP/1.0 with "Connection:
  // keep-alive"; any "close" token ends it.
  keep = !close && (!http10 || keep_alive);
  return true;
}

}  // namespace

Http_Connection::~Http_Connection() {
  wipe(head_lines_);
  if (curl_) curl_easy_cleanup(handle(curl_));
}

bool Http_Connection::init(const std::string& base, const std::string& host, uint16_t port,
                           bool ssl, Tls_Trust& trust, std::string head_lines) {
  curl_init_once();
  // init may be called again: the old handle is released and a new one made.
  if (curl_) curl_easy_cleanup(handle(curl_));
  CURL* c = curl_easy_init();
  curl_ = c;
  head_lines_ = std::move(head_lines);
  if (!c) return false;
  ssl_ = ssl;
  size_t authority = base.find("//");
  host_line_ = "Host: " + base.substr(authority == std::string::npos ? 0 : authority + 2) + "\r\n";
  curl_easy_setopt(c, CURLOPT_URL, (base + "/").c_str());
  // With CONNECT_ONLY, curl_easy_perform in connect() only connects (with the TLS handshake when
  // ssl); libcurl itself sends no request.
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // Through a proxy, a tunnel: the requests written here go to the service.
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
  // Progress callbacks are enabled only so that stop_connecting can abort a connect under way.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_connecting);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  if (ssl) trust.apply(c, host, port);
  connected_ = false;
  return true;
}

bool Http_Connection::connect(std::string& err) {
  // Any earlier connection is dropped first; close() also swaps in a fresh handle, so perform
  // makes a new connection.
  close();
  if (!curl_) {
    err = "out of memory for a connection";
    return false;
  }
  // Set before perform, so close() replaces the handle even when the connect fails part way.
  connected_ = true;
  errbuf_[0] = 0;
  CURLcode rc = curl_easy_perform(handle(curl_));
  // A stop during the connect returns false with err empty; callers tell a stop from a failure by
  // that empty err.
  if (stopped_) {
    err.clear();
    return false;
  }
  if (rc != CURLE_OK) {
    err = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
    return false;
  }
  curl_socket_t s = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(handle(curl_), CURLINFO_ACTIVESOCKET, &s) != CURLE_OK ||
      s == CURL_SOCKET_BAD) {
    err = "libcurl made no connection";
    return false;
  }
  // low_water_ starts at 1, the socket's default receive mark, so receive() sets SO_RCVLOWAT only
  // when it asks for more.
  low_water_ = 1;
  reused_ = false;
  keep_ = true;
  // fd_ is published under m_ after a last check of stopped_. A stop() that came earlier finds no
  // fd, so this returns false; a later stop() shuts the socket down.
  std::lock_guard<std::mutex> lock(m_);
  if (stopped_) {
    err.clear();
    return false;
  }
  fd_ = s;
  return true;
}

void Http_Connection::close() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // fd_ becomes -1 under m_ first, so a concurrent stop() never shuts down a socket that is
    // being released.
    fd_ = -1;
  }
  if (connected_ && curl_) {
    // A copy of the handle's options, without its connection.
    CURL* fresh = curl_easy_duphandle(handle(curl_));
    curl_easy_cleanup(handle(curl_));
    curl_ = fresh;
    if (fresh) curl_easy_setopt(fresh, CURLOPT_XFERINFODATA, this);
  }
  connected_ = reused_ = false;
  in_.clear();
  in_pos_ = 0;
}

void Http_Connection::stop() {
  std::lock_guard<std::mutex> lock(m_);
  stopped_ = true;
  // shutdown, not close: the descriptor stays valid for the thread blocked on it, whose poll or
  // recv then returns.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Http_Connection::restart() {
  // A stopped connection is dropped before it is used again, since its socket was shut down.
  if (stopped_) close();
  stopped_ = false;
}

bool Http_Connection::wait(short events, std::string& err) {
  pollfd p{fd_, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;  // ready, or ended: the next call tells which
    if (r < 0 && errno == EINTR) continue;
    err = std::string("waiting on the connection: ") + std::strerror(errno);
    return false;
  }
}

bool Http_Connection::send_all(const char* p, size_t n, std::string& err) {
  while (n) {
    if (stopped_) {
      err.clear();
      return false;
    }
    size_t k = 0;
    if (ssl_) {
      CURLcode rc = curl_easy_send(handle(curl_), p, n, &k);
      // A TLS send that cannot go on now returns CURLE_AGAIN; it waits until the socket is
      // writable and tries again.
      if (rc == CURLE_AGAIN) {
        if (!wait(POLLOUT, err)) return false;
        continue;
      }
      if (rc != CURLE_OK) {
        err = std::string("sending the request: ") + curl_easy_strerror(rc);
        return false;
      }
    } else {
      // MSG_NOSIGNAL makes a peer that has closed give EPIPE instead of raising SIGPIPE.
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = std::string("sending the request: ") + std::strerror(errno);
        return false;
      }
      k = static_cast<size_t>(w);
    }
    p += k;
    n -= k;
  }
  return true;
}

int64_t Http_Connection::receive(char* p, size_t n, size_t low_water, std::string& err) {
  for (bool waited = false;;) {
    if (stopped_) {
      err.clear();
      return -1;
    }
    if (fd_ < 0) {
      err = "the connection was closed";
      return -1;
    }
    if (ssl_) {
      size_t k = 0;
      CURLcode rc = curl_easy_recv(handle(curl_), p, n, &k);
      if (rc == CURLE_OK) return static_cast<int64_t>(k);
      if (rc != CURLE_AGAIN) {
        err = std::string("receiving: ") + curl_easy_strerror(rc);
        return -1;
      }
      if (!wait(POLLIN, err)) return -1;
      continue;
    }
    // The mark is never above what is asked for, so the end of a body
    // always reaches it. The wait is poll's: a blocking receive that took
    // part of the queue would sleep until the rest alone reached the mark.
    low_water = std::max<size_t>(1, std::min(low_water, n));
    // setsockopt is called only when the mark changes; low_water_ caches the value last set.
    if (low_water != low_water_) {
      int v = static_cast<int>(low_water);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) != 0) {
        err = std::string("setting up the connection: ") + std::strerror(errno);
        return -1;
      }
      low_water_ = low_water;
    }
    // Asking for 1 MiB with LOW_WATER 256 KiB: poll waits until 256 KiB are queued (or the peer
    // ends), then one recv takes what is there.
    if (low_water > 1 && !waited) {
      if (!wait(POLLIN, err)) return -1;
      waited = true;
      continue;
    }
    // MSG_DONTWAIT keeps the recv after poll from ever blocking; 0 means the peer closed.
    ssize_t k = ::recv(fd_, p, n, MSG_DONTWAIT);
    if (k >= 0) return k;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = std::string("receiving: ") + std::strerror(errno);
      return -1;
    }
    if (!wait(POLLIN, err)) return -1;
  }
}

// A kept connection with nothing to read (the service did not close it).
bool Http_Connection::idle_and_open() {
  pollfd p{fd_, POLLIN, 0};
  // With a zero timeout, poll returns 0 only when nothing is readable and no hangup is pending; a
  // close or stray bytes from the service count as not idle.
  return ::poll(&p, 1, 0) == 0;
}

bool Http_Connection::request(const char* method, const std::string& target,
                              const std::string& more_lines, Answer& answer, std::string& err) {
  if (stopped_) {
    err.clear();
    return false;
  }
  // An answer not read to its end leaves the connection unusable.
  if (body_left_ > 0 || in_pos_ < in_.size()) close();
  body_left_ = 0;
  const bool head_only = std::strcmp(method, "HEAD") == 0;
  // Only HEAD and GET are retried after a kept connection is lost, as only they may safely be sent
  // twice.
  const bool idempotent = head_only || std::strcmp(method, "GET") == 0;
  // Built in place: it holds the header lines' secret, wiped after use.
  std::string req;
  // Reserving the whole size up front keeps the appends from reallocating, which could leave
  // copies of the secret header lines in freed memory.
  req.reserve(std::strlen(method) + target.size() + host_line_.size() + head_lines_.size() +
              more_lines.size() + 16);
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append(host_line_).append(head_lines_).append(more_lines).append("\r\n");
  for (int attempt = 0;; ++attempt) {
    // A kept connection that the service closed, or sent unasked bytes on, is replaced before
    // sending.
    if (fd_ < 0 || (reused_ && !idle_and_open())) {
      if (!connect(err)) {
        wipe(req);
        return false;
      }
    }
    // reused is read before sending, because the close() after a failure clears reused_.
    bool reused = reused_, nothing = true;
    if (send_all(req.data(), req.size(), err) && read_head(head_only, answer, nothing, err)) {
      wipe(req);
      return true;
    }
    // A stop clears err, so the caller sees the empty-error form of a stop.
    if (stopped_) err.clear();
    close();
    // The service closed a kept connection as the request went out.
    if (reused && nothing && idempotent && attempt == 0 && !stopped_) continue;
    wipe(req);
    return false;
  }
}

bool Http_Connection::read_head(bool head_only, Answer& answer, bool& nothing, std::string& err) {
  in_.clear();
  in_pos_ = 0;
  size_t scan = 0;
  for (;;) {
    size_t end = in_.find("\r\n\r\n", scan);
    if (end != std::string::npos) {
      bool has_body = false;
      if (!parse_head(std::string_view(in_.data(), end), head_only, answer, keep_, has_body, err))
        return false;
      in_pos_ = end + 4;
      body_left_ = has_body ? answer.length : 0;
      // An answer with no body is complete at its head, so body_ended() runs now.
      return body_left_ > 0 || body_ended(err);
    }
    if (in_.size() >= HEAD_LIMIT) {
      err = "the service's answer has a head longer than " + std::to_string(HEAD_LIMIT) + " bytes";
      return false;
    }
    // The next search starts 3 bytes back, so a "\r\n\r\n" split across two receives is still
    // found.
    scan = in_.size() < 3 ? 0 : in_.size() - 3;
    size_t old = in_.size();
    in_.resize(old + HEAD_PIECE);
    // A mark of 1: the head is scanned as soon as any bytes arrive.
    int64_t k = receive(&in_[old], HEAD_PIECE, 1, err);
    // in_ is cut back to what actually arrived, also on failure, so it never holds unset bytes.
    in_.resize(old + static_cast<size_t>(std::max<int64_t>(k, 0)));
    if (k < 0) return false;
    if (k == 0) {
      err = nothing ? "the service closed the connection without answering"
                    : "the service closed the connection within its answer's head";
      return false;
    }
    // nothing turns false at the first byte received; request() retries only when no byte came at
    // all.
    nothing = false;
  }
}

// The answer is complete: the connection carries the next request, unless
// the service closes it (or sent more than it announced).
bool Http_Connection::body_ended(std::string& err) {
  // reused_ marks a connection that carried a whole answer, so request() checks it with
  // idle_and_open() before the next request.
  reused_ = true;
  bool extra = in_pos_ < in_.size();
  in_.clear();
  in_pos_ = 0;
  // On a plain socket, a peek tells leftovers from a close: r > 0 means bytes beyond the body, r
  // == 0 that the service has closed. TLS connections skip this check.
  if (!extra && !ssl_) {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    extra = r > 0;
    if (r == 0) keep_ = false;
  }
  if (extra) {
    err = "the service sent more bytes than its answer's Content-Length";
    close();
    return false;
  }
  if (!keep_) close();
  return true;
}

int64_t Http_Connection::read_body(char* p, size_t n, std::string& err) {
  if (stopped_) {
    err.clear();
    return -1;
  }
  // n is capped at what the body has left, so a read never takes bytes of a following answer; it
  // is 0 once the body is done.
  n = static_cast<size_t>(std::min<uint64_t>(n, body_left_));
  if (n == 0) return 0;
  int64_t k;
  if (in_pos_ < in_.size()) {
    // Body bytes that arrived with the head are served from in_ before the socket is read.
    k = static_cast<int64_t>(std::min(n, in_.size() - in_pos_));
    std::memcpy(p, in_.data() + in_pos_, static_cast<size_t>(k));
    in_pos_ += static_cast<size_t>(k);
  } else {
    k = receive(p, n, LOW_WATER, err);
    // k == 0 before the body's end means the service closed early. The connection is dropped and 0
    // returned with body_left_ still above 0.
    if (k <= 0) {
      close();  // cut short (body_left() > 0), or failed
      return k;
    }
  }
  body_left_ -= static_cast<uint64_t>(k);
  // The body's last byte runs body_ended(), which may close the connection, or fail when extra
  // bytes follow.
  if (body_left_ == 0 && !body_ended(err)) return -1;
  return k;
}

}  // namespace corvanta

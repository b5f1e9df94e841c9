/*
 * Replaces cpp-httplib's per-connection loop with one that owns the socket and an optional TLS
 * session, so request bytes can be rewritten before the library parses them.
 * process_and_close_socket sets socket options and completes the TLS handshake. Then, for each
 * keep-alive request, it waits for data, lets Conn_Stream::prepare_request turn a chunked DELETE
 * body into a Content-Length body, and hands the stream to the library's process_request.
 * Conn_Stream keeps one buffer: reads are served from it first and refill it from the socket, so
 * bytes read ahead for one request stay buffered for the next.
 */
#include "apps/cnware-sim/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

namespace cnware_sim {

namespace {

const size_t MAX_HEAD = 64 * 1024;           // larger heads go to the library as they are
const size_t MAX_DELETE_BODY = 16ull << 20;  // a DELETE body is a small JSON object
const size_t READ_CHUNK = 16 * 1024;

// Case-insensitive match of an n-byte header name against the lowercase word b; the lengths must
// match exactly.
bool iequals(const char* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Takes the text by value so it can lower-case the copy; word must already be lowercase.
bool icontains(std::string text, const char* word) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text.find(word) != std::string::npos;
}

// When the socket call fails, ip and port keep their values; for a family other than IPv4 or IPv6,
// ip becomes empty and port is unchanged.
void address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof(text));
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// One connection (plain or TLS) as the library's Stream, with a read buffer
// in which the head and body of the next request can be rewritten.
class Conn_Stream : public httplib::Stream {
 public:
  Conn_Stream(int fd, SSL* ssl, int read_ms, int write_ms)
      : fd_(fd), ssl_(ssl), read_ms_(read_ms), write_ms_(write_ms) {}

  // Buffered bytes count as readable without polling; otherwise it waits up to the read timeout.
  bool is_readable() const override { return pos_ < buf_.size() || wait(POLLIN, read_ms_); }
  bool is_writable() const override { return wait(POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    // Refills only when the buffer is used up, so rewritten bytes reach the library before any new
    // socket data.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      ssize_t n = fill(read_ms_);
      if (n <= 0) return n;
    }
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    if (ssl_) {
      // SSL_write takes an int length, so a write is capped at 1 GiB and the caller sees a short
      // write; any TLS failure becomes -1.
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits up to idle_ms for the next request, returning early (false) when
  // `stopped` says the server stops.
  bool wait_request(int64_t idle_ms, const std::function<bool()>& stopped) const {
    // Bytes already buffered, such as a pipelined request, mean there is nothing to wait for.
    if (pos_ < buf_.size()) return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
    while (!stopped()) {
      // Polls in 100 ms slices, so a stop is noticed within about that time even during a 30 s
      // idle wait.
      if (wait(POLLIN, 100)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    return false;
  }

  // Reads the head of the next request; a DELETE with a chunked body gets
  // that body decoded and a Content-Length instead. False when the
  // connection ended or the chunked body is malformed (answered 400 then).
  bool prepare_request() {
    // Drops what the previous request consumed and keeps any bytes of this one.
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // A head larger than MAX_HEAD, or one cut short by the connection ending, is passed on as it
      // is; the result is true whenever any bytes are buffered, so the library sees them.
      if (buf_.size() > MAX_HEAD) return true;
      if (fill(read_ms_) <= 0) return !buf_.empty();
    }
    head_end += 4;
    // Only DELETE requests are inspected; all others go to the library unchanged.
    if (buf_.compare(0, 7, "DELETE ") != 0) return true;
    std::string head;  // the head without Transfer-Encoding and Expect
    bool chunked = false, expect_continue = false;
    size_t line = 0;
    // Walks the head line by line and copies each line except Transfer-Encoding and Expect. The
    // request line is copied like any other line.
    while (line < head_end) {
      size_t eol = buf_.find("\r\n", line);
      size_t colon = buf_.find(':', line);
      bool drop = false;
      if (colon < eol) {
        size_t name_end = colon;
        while (name_end > line && (buf_[name_end - 1] == ' ' || buf_[name_end - 1] == '\t'))
          --name_end;
        const char* name = buf_.data() + line;
        // A request that already has Content-Length needs no rewrite and goes through unchanged.
        if (iequals(name, name_end - line, "content-length")) return true;
        if (iequals(name, name_end - line, "transfer-encoding")) {
          drop = true;
          chunked = icontains(buf_.substr(colon + 1, eol - colon - 1), "chunked");
        } else if (iequals(name, name_end - line, "expect")) {
          drop = true;
          expect_continue = icontains(buf_.substr(colon + 1, eol - colon - 1), "100-continue");
        }
      }
      // The empty line is not copied; the new Content-Length and the empty line are appended after
      // decoding.
      if (eol + 2 == head_end) break;  // the empty line
      if (!drop) head.append(buf_, line, eol + 2 - line);
      line = eol + 2;
    }
    if (!chunked) return true;
    // The body is read here, so the interim answer a client may wait for is sent here too.
    static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // 100 Continue is sent only when no body bytes arrived with the head, since a client already
    // sending its body is not waiting for it.
    if (expect_continue && buf_.size() == head_end) write(CONTINUE, sizeof(CONTINUE) - 1);
    std::string body;
    size_t at = head_end;
    if (!decode_chunked(at, body)) {
      static const char BAD[] =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      write(BAD, sizeof(BAD) - 1);
      return false;
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Replaces the head and the chunked body, through its trailers, with the new head and the
    // plain body; bytes after that, such as a pipelined request, stay buffered. For example
    // "5\r\nhello\r\n0\r\n\r\n" becomes "Content-Length: 5" with body "hello".
    buf_.replace(0, at, head + body);
    return true;
  }

 private:
  bool wait(short events, int ms) const {
    // OpenSSL can hold decrypted bytes that poll cannot see on the socket, so pending TLS data
    // counts as readable.
    if (events == POLLIN && ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, events, 0};
    int rc;
    do rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  // Appends what the connection has (waiting up to ms): bytes read, 0 at
  // the end, -1 on an error or a time-out.
  ssize_t fill(int ms) {
    // A time-out and a read error both return -1.
    if (!wait(POLLIN, ms)) return -1;
    size_t old = buf_.size();
    buf_.resize(old + READ_CHUNK);
    ssize_t n;
    if (ssl_) {
      int r = SSL_read(ssl_, &buf_[old], static_cast<int>(READ_CHUNK));
      // A clean TLS close reads as end of stream (0); any other failure is -1.
      n = r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    } else {
      do n = ::recv(fd_, &buf_[old], READ_CHUNK, 0);
      while (n < 0 && errno == EINTR);
    }
    // The buffer is grown by READ_CHUNK for the read and then cut back to the bytes actually
    // received.
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }

  // Makes buf_[at, at + n) available.
  bool need(size_t at, size_t n) {
    while (buf_.size() < at + n)
      if (fill(read_ms_) <= 0) return false;
    return true;
  }

  // Decodes the chunked body starting at `at`; `at` ends after its trailers.
  bool decode_chunked(size_t& at, std::string& body) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n", at)) == std::string::npos) {
        // A chunk-size line longer than 1024 bytes is rejected.
        if (buf_.size() - at > 1024 || fill(read_ms_) <= 0) return false;
      }
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(buf_.c_str() + at, &end, 16);
      // The size must be hex digits followed by ';' (an extension), a space or the line end:
      // "1a;name=x" gives 26, while "xyz" and an overflowing size fail.
      if (end == buf_.c_str() + at || errno != 0 || (*end != ';' && *end != '\r' && *end != ' '))
        return false;
      at = eol + 2;
      if (n == 0) break;
      // Comparing against the remaining room keeps the body within MAX_DELETE_BODY without
      // overflowing the sum; n + 2 includes the CRLF that must close each chunk.
      if (n > MAX_DELETE_BODY - body.size() || !need(at, n + 2)) return false;
      if (buf_.compare(at + n, 2, "\r\n") != 0) return false;
      body.append(buf_, at, n);
      at += n + 2;
    }
    // Trailer fields up to the empty line.
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n", at)) == std::string::npos) {
        if (buf_.size() - at > MAX_HEAD || fill(read_ms_) <= 0) return false;
      }
      // Trailer lines are skipped, not copied; the empty line ends the body.
      bool empty = eol == at;
      at = eol + 2;
      if (empty) return true;
    }
  }

  int fd_;
  SSL* ssl_;
  int read_ms_, write_ms_;
  std::string buf_;
  size_t pos_ = 0;
};

// Converts a seconds and microseconds pair to milliseconds: 5 s and 250000 us give 5250.
int to_ms(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

}  // namespace

Sim_Server::Sim_Server() = default;

Sim_Server::Sim_Server(const std::string& cert_file, const std::string& key_file) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // valid_ is false when any step fails: no context, no TLS 1.2 minimum, an unreadable certificate
  // chain or key, or a key that does not match the certificate.
  valid_ = ctx_ && SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(ctx_) == 1;
}

Sim_Server::~Sim_Server() {
  if (ctx_) SSL_CTX_free(ctx_);
}

bool Sim_Server::is_valid() const {
  return valid_;
}

bool Sim_Server::process_and_close_socket(socket_t sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The socket timeouts match the server's read and write timeouts, the same values Conn_Stream
  // uses when it polls.
  timeval rt{static_cast<long>(read_timeout_sec_), static_cast<long>(read_timeout_usec_)};
  timeval wt{static_cast<long>(write_timeout_sec_), static_cast<long>(write_timeout_usec_)};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof(rt));
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof(wt));
  bool ok = false;
  SSL* ssl = nullptr;
  // Plain HTTP counts as established; with a context, a failed handshake skips straight to cleanup
  // and returns false.
  bool tls_up = true;
  if (ctx_) {
    ssl = SSL_new(ctx_);
    tls_up = ssl && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1;
  }
  if (tls_up) {
    Conn_Stream strm(sock, ssl, to_ms(read_timeout_sec_, read_timeout_usec_),
                     to_ms(write_timeout_sec_, write_timeout_usec_));
    // A listening socket set to INVALID_SOCKET is read as the server stopping.
    auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
    // Serves at most keep_alive_max_count_ requests; left == 1 marks the last one, so the library
    // can close after it.
    for (size_t left = keep_alive_max_count_;
         left > 0 && !stopped() && strm.wait_request(keep_alive_timeout_sec_ * 1000, stopped);
         --left) {
      // The end of the connection, or a malformed chunked DELETE already answered with 400, ends
      // the loop.
      if (!strm.prepare_request()) break;
      bool closed = false;
      ok = process_request(strm, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    if (ssl) SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  // Clears OpenSSL's error queue for this thread, so this connection's errors do not carry over to
  // the next connection served by the same worker.
  ERR_clear_error();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace cnware_sim

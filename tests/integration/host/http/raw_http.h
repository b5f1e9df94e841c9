// Hostile clients for the serving tests: raw TCP (or TLS) connections to a
// daemon on 127.0.0.1 that send what they like, as slowly as they like, and a
// clock for the normal requests answered meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hostile {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the point is "answered, not stopped" on a loaded 2-core machine.
constexpr double ANSWER_BOUND_SECONDS = 3.0;

// A client's TLS context that trusts any certificate (the tests' servers
// use their own); one per process.
inline SSL_CTX* insecure_tls_client() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

// One TCP connection to 127.0.0.1:port; with tls, a TLS session over it
// whose handshake is done in the constructor (ok() false when it failed).
class Raw_Conn {
 public:
  explicit Raw_Conn(int port, SSL_CTX* tls = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0 && tls) {
      ssl_ = SSL_new(tls);
      if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Raw_Conn() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Raw_Conn(const Raw_Conn&) = delete;
  Raw_Conn& operator=(const Raw_Conn&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends all of data; false once the peer is gone.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // True when something (an answer, or the end) can be read within timeout.
  bool readable(std::chrono::milliseconds timeout) {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  // One answer: its status, 0 when the connection ends or the time runs out
  // before it is whole.
  int read_answer(std::chrono::milliseconds timeout, std::string* body = nullptr) {
    auto end = Clock::now() + timeout;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(end)) return 0;
    std::string head = in_.substr(0, head_end + 2);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t length = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      if (strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    while (in_.size() < head_end + 4 + length)
      if (!fill(end)) return 0;
    if (body) *body = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return status;
  }

  // The head of an answer without a body (to HEAD), "" when none came.
  std::string read_head(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(end)) return "";
    std::string head = in_.substr(0, head_end + 4);
    in_.erase(0, head_end + 4);
    return head;
  }

  // True when the peer closes the connection within timeout.
  bool closed_by_peer(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    char buf[4096];
    while (Clock::now() < end) {
      if (!readable(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())))
        return false;
      ssize_t n = receive(buf, sizeof buf, end);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

 private:
  bool fill(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !readable(left)) return false;
    char buf[64 * 1024];
    ssize_t n;
    do n = receive(buf, sizeof buf, end);
    while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < end);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // One receive that waits at most until end (TLS: a record that carries no
  // data, such as a session ticket, may use up a wake-up: -1 with EAGAIN).
  ssize_t receive(char* buf, size_t size, Clock::time_point end) {
    if (!ssl_) return ::recv(fd_, buf, size, 0);
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    timeval tv{static_cast<time_t>(std::max<int64_t>(left.count(), 1000) / 1000000),
               static_cast<suseconds_t>(std::max<int64_t>(left.count(), 1000) % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int n = SSL_read(ssl_, buf, static_cast<int>(size));
    if (n > 0) return n;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
      errno = EAGAIN;
      return -1;
    }
    return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ? 0 : -1;
  }

  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string in_;
};

// A request with a Content-Length body (or none).
inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers, const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto& h : headers) r += h + "\r\n";
  if (!body.empty() || method == "PUT" || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on a connection of its own: the answer's status (0: none within timeout).
inline int one_request(int port, const std::string& text, std::string* body = nullptr,
                       std::chrono::milliseconds timeout = 30s, SSL_CTX* tls = nullptr) {
  Raw_Conn c(port, tls);
  if (!c.ok() || !c.send(text)) return 0;
  return c.read_answer(timeout, body);
}

// Seconds that f takes.
inline double seconds_of(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Kibibytes of a process's memory from /proc: "VmRSS" now, "VmHWM" at its peak.
inline uint64_t memory_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// How a slow client holds its connection.
enum class Slow { HEAD_BYTES, BODY_BYTES, IDLE };

// count connections that each send head a byte every 100 ms (HEAD_BYTES),
// or send head whole and then a byte of body a second (BODY_BYTES), or send
// nothing (IDLE), until the object goes (at most 30 s).
class Slow_Clients {
 public:
  Slow_Clients(int port, Slow kind, std::string head, int count = 64) : kind_(kind) {
    head_ = std::move(head);
    for (int i = 0; i < count; ++i) {
      conns_.push_back(std::make_unique<Raw_Conn>(port));
      EXPECT_TRUE(conns_.back()->ok());
      if (kind_ == Slow::BODY_BYTES) conns_.back()->send(head_);
    }
    thread_ = std::thread([this] { run(); });
    std::this_thread::sleep_for(300ms);  // every connection is under way
  }
  ~Slow_Clients() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto end = Clock::now() + 30s;
    for (size_t tick = 0; !stop_ && Clock::now() < end; ++tick) {
      if (kind_ == Slow::HEAD_BYTES && tick < head_.size())
        for (auto& c : conns_) c->send(head_.substr(tick, 1));
      if (kind_ == Slow::BODY_BYTES && tick % 10 == 0)
        for (auto& c : conns_) c->send("x");
      std::this_thread::sleep_for(100ms);
    }
  }

  Slow kind_;
  std::string head_;
  std::vector<std::unique_ptr<Raw_Conn>> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A head that takes minutes at a byte per 100 ms.
inline std::string long_head(const std::string& method, const std::string& target) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(2000, 'f') + "\r\n\r\n";
}

// Normal requests keep being answered (status 200, each within the bound)
// while an attack runs.
inline void expect_answered(const std::function<int()>& normal_request) {
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    double s = seconds_of([&] { status = normal_request(); });
    EXPECT_EQ(status, 200) << "request " << i;
    EXPECT_LT(s, ANSWER_BOUND_SECONDS) << "request " << i;
    std::this_thread::sleep_for(200ms);
  }
}

// count clients connect at once, then each sends text: how many got a 200.
inline int burst(int port, const std::string& text, int count) {
  std::vector<std::unique_ptr<Raw_Conn>> conns;
  for (int i = 0; i < count; ++i) conns.push_back(std::make_unique<Raw_Conn>(port));
  for (auto& c : conns)
    if (c->ok()) c->send(text);
  int ok = 0;
  for (auto& c : conns) ok += c->ok() && c->read_answer(30s) == 200;
  return ok;
}

// Sends a chunked body of 1 MiB chunks (at most max_mib of them) until the
// server answers: its status (0 when it never did).
inline int send_chunked_until_answered(Raw_Conn& c, const std::string& head, int max_mib) {
  if (!c.send(head)) return 0;
  std::string chunk = "100000\r\n" + std::string(1 << 20, '[') + "\r\n";
  for (int i = 0; i < max_mib && !c.readable(0ms); ++i)
    if (!c.send(chunk)) break;
  return c.read_answer(10s);
}

}  // namespace hostile

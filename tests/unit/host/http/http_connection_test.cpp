// Http_Connection against a scripted server on 127.0.0.1: answers that are
// read, answers that are refused, which connection each request came on
// (kept, or made again), a stop from another thread, and a body whose end
// arrives below the low-water mark.
#include "host/http/http_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using corvanta::Http_Connection;

namespace {

// One piece of what the server does in answer to a request.
struct Step {
  std::string send;
  int pause_ms = 0;    // before sending
  bool close = false;  // then closes the connection
  bool hold = false;   // then waits until the test ends, reading nothing
};

// Serves each connection on a thread of its own: reads request heads and,
// for the n-th request overall, plays script(n); a connection idle for 10 s
// is closed. Remembers the connection each request came on.
class Script_Server {
 public:
  explicit Script_Server(std::function<std::vector<Step>(int)> script)
      : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        // A connection idle this long is given up (closed).
        timeval idle{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        std::lock_guard<std::mutex> lock(m_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, n] { serve(fd, n); });
      }
    });
  }
  ~Script_Server() {
    {
      std::lock_guard<std::mutex> lock(m_);
      ending_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  // The connection (0, 1, ...) of each request so far, and their heads.
  std::vector<int> connections() {
    std::lock_guard<std::mutex> lock(m_);
    return conn_of_;
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(m_);
    return heads_;
  }

 private:
  void serve(int fd, int conn) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        in.append(buf, static_cast<size_t>(r));
      }
      int n;
      {
        std::lock_guard<std::mutex> lock(m_);
        n = static_cast<int>(conn_of_.size());
        conn_of_.push_back(conn);
        heads_.push_back(in.substr(0, end));
      }
      in.erase(0, end + 4);
      for (const Step& s : script_(n)) {
        if (s.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
        for (size_t off = 0; off < s.send.size();) {
          ssize_t w = ::send(fd, s.send.data() + off, s.send.size() - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
        if (s.close) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        if (s.hold) {
          std::unique_lock<std::mutex> lock(m_);
          cv_.wait(lock, [this] { return ending_; });
          return;
        }
      }
    }
  }

  std::function<std::vector<Step>(int)> script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::vector<int> fds_, conn_of_;
  std::vector<std::string> heads_;
  std::vector<std::thread> threads_;
};

const std::string OK_HI = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

bool init(Http_Connection& c, const Script_Server& s, const std::string& lines = "") {
  corvanta::Tls_Trust trust;
  return c.init(s.base(), "127.0.0.1", s.port(), false, trust, lines);
}

// The rest of the body; -1 on failure, body_left() > 0 after a cut.
int64_t read_rest(Http_Connection& c, std::string& body, std::string& err) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    int64_t k = c.read_body(buf.data(), buf.size(), err);
    if (k < 0) return -1;
    if (k == 0) return static_cast<int64_t>(body.size());
    body.append(buf.data(), static_cast<size_t>(k));
  }
}

TEST(Http_Connection, AnswersAreReadOrRefusedAndTheConnectionKeptOnlyWhenItCanBe) {
  struct Case {
    const char* what;
    std::string answer;
    bool close;         // the server closes after the answer
    const char* error;  // of request(), or of reading the body; nullptr: none
    int status;
    std::string body, content_range;
    bool kept;  // the next request goes on the same connection
  } cases[] = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, nullptr, 200, "hello",
       "", true},
      {"range, names in any case, spaces around values",
       "HTTP/1.1 206 Partial Content\r\ncontent-range:  bytes 0-4/10 \r\nCONTENT-LENGTH:5\r\n\r\n"
       "hello",
       false, nullptr, 206, "hello", "bytes 0-4/10", true},
      {"error with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n{}\r\n", false,
       nullptr, 404, "{}\r\n", "", true},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, nullptr, 204, "", "", true},
      {"closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", true,
       nullptr, 200, "hi", "", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, nullptr, 200, "hi", "",
       false},
      {"HTTP/1.0 kept", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi",
       false, nullptr, 200, "hi", "", true},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, "cut", 200, "hello",
       "", false},
      {"more than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi!", false,
       "more bytes", 200, "", "", false},
      {"no length", "HTTP/1.1 200 OK\r\n\r\nhello", true, "no Content-Length", 0, "", "", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false, "Transfer-Encoding", 0, "", "", false},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n" + OK_HI, false, "interim", 0, "", "", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!", false,
       "Content-Length", 0, "", "", false},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nhi", false,
       "Content-Length", 0, "", "", false},
      {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhi",
       false, "Content-Length", 0, "", "", false},
      {"folded line", "HTTP/1.1 200 OK\r\n X-A: b\r\nContent-Length: 2\r\n\r\nhi", false,
       "malformed header", 0, "", "", false},
      {"not HTTP/1", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nhi", false, "status line", 0, "", "",
       false},
      {"endless head",
       "HTTP/1.1 200 OK\r\nX-A: " + std::string(70 << 10, 'a') + "\r\nContent-Length: 2\r\n\r\nhi",
       false, "longer than", 0, "", "", false},
      {"closed unanswered", "", true, "without answering", 0, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script_Server server([&](int n) {
      if (n > 0) return std::vector<Step>{{OK_HI}};
      Step s{c.answer};
      s.close = c.close;
      return std::vector<Step>{s};
    });
    Http_Connection conn;
    ASSERT_TRUE(init(conn, server));
    Http_Connection::Answer a;
    std::string err, body;
    bool ok = conn.request("GET", "/x", "", a, err);
    if (ok) {
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.content_range, c.content_range);
      int64_t n = read_rest(conn, body, err);
      if (n >= 0 && conn.body_left() > 0) {
        ok = false;
        err = "cut";
      } else {
        ok = n >= 0;
      }
    }
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    } else {
      EXPECT_TRUE(ok) << err;
    }
    EXPECT_EQ(body, c.body);

    // The next request: on the same connection only when it could be kept.
    body.clear();
    ASSERT_TRUE(conn.request("GET", "/y", "", a, err)) << err;
    ASSERT_EQ(read_rest(conn, body, err), 2) << err;
    EXPECT_EQ(body, "hi");
    std::vector<int> at = server.connections();
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[1] == at[0], c.kept);
  }
}

TEST(Http_Connection, RequestsCarryTheirLinesAndAKeptConnectionTheServiceClosedIsMadeAgain) {
  // Connection 0 answers once, then closes on the second request without
  // answering; connection 1 answers, then closes while idle.
  Script_Server server([](int n) {
    Step s{OK_HI};
    if (n == 1) s = Step{"", 0, true};
    if (n == 2) s.close = true;
    return std::vector<Step>{s};
  });
  Http_Connection conn;
  ASSERT_TRUE(init(conn, server, "X-Access-Key: k1\r\n"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Http_Connection::Answer a;
    std::string err, body;
    ASSERT_TRUE(conn.request("GET", "/o/" + std::to_string(i), "Range: bytes=0-1\r\n", a, err))
        << err;
    EXPECT_EQ(read_rest(conn, body, err), 2) << err;
  }
  EXPECT_EQ(server.connections(), (std::vector<int>{0, 0, 1, 2}));
  std::vector<std::string> heads = server.heads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0], "GET /o/0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nX-Access-Key: k1\r\nRange: bytes=0-1");
  EXPECT_EQ(heads[2], heads[1]);  // the same request, once more
}

TEST(Http_Connection, StopEndsAWaitOnASilentServiceAtOnce) {
  Script_Server server([](int n) {
    if (n > 0) return std::vector<Step>{{OK_HI}};
    Step s{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"};
    s.hold = true;
    return std::vector<Step>{s};
  });
  Http_Connection conn;
  ASSERT_TRUE(init(conn, server));
  Http_Connection::Answer a;
  std::string err;
  ASSERT_TRUE(conn.request("GET", "/x", "", a, err)) << err;
  char buf[100];
  ASSERT_EQ(conn.read_body(buf, sizeof buf, err), 10) << err;
  std::atomic<bool> done{false};
  int64_t k = 0;
  std::thread reader([&] {
    k = conn.read_body(buf, sizeof buf, err);  // waits on the silent service
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  conn.stop();
  reader.join();
  EXPECT_EQ(k, -1);
  EXPECT_TRUE(err.empty()) << err;
  // Restarted, it works again on a new connection.
  conn.restart();
  std::string body;
  ASSERT_TRUE(conn.request("GET", "/y", "", a, err)) << err;
  EXPECT_EQ(read_rest(conn, body, err), 2) << err;
  EXPECT_EQ(server.connections(), (std::vector<int>{0, 1}));
}

TEST(Http_Connection, TheEndOfABodyBelowTheLowWaterMarkIsReadWithoutWaitingForMore) {
  // After a large body (the receive buffer grows with it), 300 KiB in two
  // sends, the last one smaller than the reader's mark; the service then
  // waits for the next request on the same connection. A reader that slept
  // through the end would take it only when the service gave up on the
  // connection, and the next request would need a new one.
  const std::string large(64 << 20, 'L');
  const size_t first = 200 << 10, second = 100 << 10;
  std::string payload(first + second, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  Script_Server server([&](int n) {
    if (n == 0)
      return std::vector<Step>{
          {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n"},
          {large}};
    if (n == 1)
      return std::vector<Step>{
          {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" +
           payload.substr(0, first)},
          {payload.substr(first), 200},
      };
    return std::vector<Step>{{OK_HI}};
  });
  Http_Connection conn;
  ASSERT_TRUE(init(conn, server));
  Http_Connection::Answer a;
  std::string err, body;
  ASSERT_TRUE(conn.request("GET", "/large", "", a, err)) << err;
  ASSERT_EQ(read_rest(conn, body, err), static_cast<int64_t>(large.size())) << err;
  body.clear();
  ASSERT_TRUE(conn.request("GET", "/x", "", a, err)) << err;
  ASSERT_EQ(read_rest(conn, body, err), static_cast<int64_t>(payload.size())) << err;
  EXPECT_TRUE(body == payload);
  body.clear();
  ASSERT_TRUE(conn.request("GET", "/y", "", a, err)) << err;
  EXPECT_EQ(read_rest(conn, body, err), 2) << err;
  EXPECT_EQ(server.connections(), (std::vector<int>{0, 0, 0}));
}

}  // namespace

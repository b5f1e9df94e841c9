/*
 * Checks the HTTP message types, then JSON_RESTful_Client against real servers. The message tests
 * cover percent-encoding both ways, method and header tables, request targets, and the keep-alive
 * and framing rules a response derives from its headers. The client tests use an httplib
 * Local_Server, a raw socket that reads one chunked request, and a server that resets every
 * connection. They cover methods, bodies, connection reuse, error answers, transport failures,
 * retries, default headers and TLS trust. Each test makes its own server and a client that must be
 * pointed at it with reset() before sending.
 */
#include "host/http/http_message.h"
#include "host/http/json_restful_client.h"
#include "host/log_capture.h"
#include "json/json_spirit.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "tests/unit/host/http/local_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

using corvanta::HTTP_Message;
using corvanta::HTTP_Request;
using corvanta::HTTP_Response;
using corvanta::HTTP_String;
using corvanta::JSON_RESTful_Client;
using json_spirit::Value;

namespace {

// ---- messages ----

TEST(HTTP_String, PercentEncodesAllButUnreserved) {
  // Q encodes slashes and writes uppercase hex. Unreserved characters pass unchanged. Without
  // ENCODE_SLASH, "/" stays. SPACE_AS_PLUS turns a space into "+". Without UPPER_HEX the hex is
  // lowercase ("%e4"). Each case must also decode back to its input with the same flags.
  const int Q = HTTP_String::ENCODE_SLASH | HTTP_String::UPPER_HEX;
  struct Case {
    const char* in;
    int flags;
    const char* out;
  } cases[] = {
      {"AZaz09-_.~", Q, "AZaz09-_.~"},
      {"a b/c,d", Q, "a%20b%2Fc%2Cd"},
      {"a b/c", HTTP_String::UPPER_HEX, "a%20b/c"},
      {"a b", HTTP_String::SPACE_AS_PLUS, "a+b"},
      {"\xE4\xB8\xAD:?=&#", Q, "%E4%B8%AD%3A%3F%3D%26%23"},
      {"\xE4", 0, "%e4"},
      {"", Q, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(HTTP_String(c.in, c.flags).str(), c.out) << c.in;
    EXPECT_EQ(HTTP_String::decode(c.out, c.flags), c.in) << c.out;
  }
  // A non-hex escape ("%zz") and a truncated one ("%4") are kept as literal text.
  EXPECT_EQ(HTTP_String::decode("100%zz%4"), "100%zz%4");
}

TEST(HTTP_Request, MethodsHeadersAndTarget) {
  // Methods have fixed numbers (DELETE 2, GET 3, PATCH 8, POST 9, PUT 10), and 12 has no name.
  // Header ids index a name table; HEADER_COUNT is one past its end, so nullptr.
  EXPECT_STREQ(HTTP_Request::method_name(HTTP_Request::HTTP_DELETE), "DELETE");
  EXPECT_EQ(HTTP_Request::HTTP_DELETE, 2);
  EXPECT_EQ(HTTP_Request::HTTP_GET, 3);
  EXPECT_EQ(HTTP_Request::HTTP_PATCH, 8);
  EXPECT_EQ(HTTP_Request::HTTP_POST, 9);
  EXPECT_EQ(HTTP_Request::HTTP_PUT, 10);
  EXPECT_STREQ(HTTP_Request::method_name(12), "");
  EXPECT_STREQ(HTTP_Message::header_name(17), "Cookie");
  EXPECT_STREQ(HTTP_Message::header_name(HTTP_Message::TRANSFER_ENCODING), "Transfer-Encoding");
  EXPECT_EQ(HTTP_Message::header_name(HTTP_Message::HEADER_COUNT), nullptr);

  HTTP_Request req(HTTP_Request::HTTP_GET, "/api/x");
  // An unknown method number does not keep the previous GET; it leaves HTTP_NONE.
  req.method(12);
  EXPECT_EQ(req.method(), HTTP_Request::HTTP_NONE);
  req.method(HTTP_Request::HTTP_PUT);
  EXPECT_EQ(req.method(), 10);
  EXPECT_EQ(req.target(), "/api/x");
  // The query string is joined to the path with "?" when target() is built.
  req.query_string("a=1&b=2");
  EXPECT_EQ(req.target(), "/api/x?a=1&b=2");

  // Setting by id and by a lowercase name hits the same header: one entry, holding the later
  // value.
  EXPECT_TRUE(req.set_header(17, "SESSION=one"));
  EXPECT_TRUE(req.set_header("cookie", "SESSION=two"));  // same header, other case
  ASSERT_NE(req.header(HTTP_Message::COOKIE), nullptr);
  EXPECT_EQ(*req.header(HTTP_Message::COOKIE), "SESSION=two");
  EXPECT_EQ(req.headers().size(), 1u);
  // An unknown id, a value containing CR LF that would begin a new header line, and an empty name
  // are each refused; the count stays 1.
  EXPECT_FALSE(req.set_header(99, "x"));
  EXPECT_FALSE(req.set_header("X-A", "v\r\nInjected: 1"));
  EXPECT_FALSE(req.set_header("", "v"));
  EXPECT_EQ(req.headers().size(), 1u);
}

TEST(HTTP_Response, HeaderRules) {
  // HTTP/1.1 and 2.0 keep alive by default, and 1.0 does not. Connection tokens match in any case
  // and inside a list. "close" wins over "keep-alive" in the same list.
  struct Case {
    int major, minor;
    const char* connection;
    bool keep_alive;
  } cases[] = {
      {1, 1, nullptr, true},
      {1, 0, nullptr, false},
      {1, 0, "Keep-Alive", true},
      {1, 1, "close", false},
      {1, 1, "keep-alive, Upgrade", true},
      {2, 0, nullptr, true},
      {1, 1, "Keep-Alive, close", false},
  };
  for (auto& c : cases) {
    HTTP_Response rsp;
    rsp.version(c.major, c.minor);
    if (c.connection) rsp.set_header(HTTP_Message::CONNECTION, c.connection);
    EXPECT_EQ(rsp.keep_alive(), c.keep_alive)
        << c.major << "." << c.minor << " " << (c.connection ? c.connection : "-");
  }
  HTTP_Response rsp;
  // Without framing headers the response is not chunked and its length is -1. Each accessor reads
  // only its own header, so both can be set. "12x" is not a whole number, so the length falls back
  // to -1.
  EXPECT_FALSE(rsp.chunked());
  EXPECT_EQ(rsp.content_length(), -1);
  rsp.set_header("transfer-encoding", "chunked");
  rsp.set_header("Content-Length", "1234");
  EXPECT_TRUE(rsp.chunked());
  EXPECT_EQ(rsp.content_length(), 1234);
  rsp.set_header("Content-Length", "12x");
  EXPECT_EQ(rsp.content_length(), -1);
}

// ---- transport against a local server ----

TEST(JSON_RESTful_Client, MethodsBodiesAndConnectionReuse) {
  std::mutex m;
  std::set<int> client_ports;
  std::vector<std::string> seen;
  // Logs each request on the server side. client_ports collects source ports, one per TCP
  // connection the client opened.
  auto record = [&](const httplib::Request& r) {
    std::lock_guard<std::mutex> lock(m);
    client_ports.insert(r.remote_port);
    std::string te = r.get_header_value("Transfer-Encoding");
    // Line format: method, path, "?" and decoded q, body, optional " [Transfer-Encoding]", then
    // the Cookie.
    seen.push_back(r.method + " " + r.path + "?" + r.get_param_value("q") + " " + r.body +
                   (te.empty() ? "" : " [" + te + "]") + " cookie=" + r.get_header_value("Cookie"));
  };
  Local_Server srv([&](httplib::Server& s) {
    auto echo = [&](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.set_content("{\"method\":\"" + r.method + "\"}", "application/json");
    };
    s.Get("/a", echo);
    s.Post("/a", echo);
    s.Put("/a", echo);
    s.Patch("/a", echo);
    s.Delete("/a", echo);
    s.Get("/empty", [&](const httplib::Request& r, httplib::Response& res) {
      record(r);
      res.status = 204;
    });
  });
  JSON_RESTful_Client cli(true);
  // false is used for plain servers here; the TLS tests pass true against an SSL server.
  ASSERT_TRUE(cli.reset("127.0.0.1", srv.port(), false));
  HTTP_Request req(HTTP_Request::HTTP_GET, "/a");
  // "x y" goes out as "x%20y"; the server decodes it, so seen shows "x y".
  req.query_string("q=" +
                   HTTP_String("x y", HTTP_String::ENCODE_SLASH | HTTP_String::UPPER_HEX).str());
  req.set_header(HTTP_Message::COOKIE, "SESSION=s1");
  // A Secure_String value is sent as an ordinary JSON string: the server sees {"k":"pw"}.
  Value body(json_spirit::Object{{"k", Value(json_spirit::Secure_String("pw"))}});
  HTTP_Response rsp;
  Value result;

  ASSERT_TRUE(cli.get(req, rsp, &result));
  EXPECT_EQ(rsp.status(), 200);
  EXPECT_EQ(result.get_obj().at("method").get_str(), "GET");
  ASSERT_TRUE(cli.post(req, body, rsp, &result));
  EXPECT_EQ(result.get_obj().at("method").get_str(), "POST");
  ASSERT_TRUE(cli.put(req, body, rsp, &result));
  ASSERT_TRUE(cli.patch(req, body, rsp, &result));
  // del is tried without and with a body; seen shows an empty body for the first and the JSON for
  // the second.
  ASSERT_TRUE(cli.del(req, rsp, &result));
  ASSERT_TRUE(cli.del(req, body, rsp, &result));
  EXPECT_EQ(result.get_obj().at("method").get_str(), "DELETE");
  HTTP_Request empty(HTTP_Request::HTTP_GET, "/empty");
  // A 204 has no body, so a stale result must be replaced with null rather than left as it was.
  result = Value("stale");
  ASSERT_TRUE(cli.get(empty, rsp, &result));
  EXPECT_EQ(rsp.status(), 204);
  EXPECT_TRUE(result.is_null());

  std::lock_guard<std::mutex> lock(m);
  // The /empty request set no cookie and no q, so its line ends "?  cookie=" with nothing after
  // either.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /a?x y  cookie=SESSION=s1",
                      "POST /a?x y {\"k\":\"pw\"} cookie=SESSION=s1",
                      "PUT /a?x y {\"k\":\"pw\"} cookie=SESSION=s1",
                      "PATCH /a?x y {\"k\":\"pw\"} cookie=SESSION=s1",
                      "DELETE /a?x y  cookie=SESSION=s1",
                      "DELETE /a?x y {\"k\":\"pw\"} cookie=SESSION=s1",
                      "GET /empty?  cookie=",
                  }));
  // Seven requests over one kept-alive connection.
  EXPECT_EQ(client_ports.size(), 1u);
}

// A 404 with a JSON body returns false but still parses that body into result. A 502 with HTML
// leaves result null. Neither writes a log line.
TEST(JSON_RESTful_Client, ErrorStatusKeepsTheParsedBodyWithoutLogging) {
  Local_Server srv([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"status\":404,\"error\":\"Not Found\"}", "application/json");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html>bad gateway</html>", "text/html");
    });
    s.Get("/garbage", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"sessionId\":\"SECRET", "application/json");
    });
  });
  JSON_RESTful_Client cli(true);
  ASSERT_TRUE(cli.reset("127.0.0.1", srv.port(), false));
  corvanta::Log_Capture logs;
  HTTP_Response rsp;
  Value result;
  EXPECT_FALSE(cli.get(HTTP_Request(HTTP_Request::HTTP_GET, "/missing"), rsp, &result));
  EXPECT_EQ(rsp.status(), 404);
  EXPECT_EQ(result.get_obj().at("error").get_str(), "Not Found");
  EXPECT_FALSE(cli.get(HTTP_Request(HTTP_Request::HTTP_GET, "/html"), rsp, &result));
  EXPECT_EQ(rsp.status(), 502);
  EXPECT_TRUE(result.is_null());
  EXPECT_EQ(logs.all(), "");
  // A 200 whose body is not JSON fails without logging (the caller decides
  // whether that matters); the error says why and never shows the body.
  EXPECT_FALSE(cli.get(HTTP_Request(HTTP_Request::HTTP_GET, "/garbage"), rsp, &result));
  EXPECT_EQ(rsp.status(), 200);
  // The error names the cause and must not echo the body, whose text stands for a session value.
  EXPECT_NE(cli.last_error().find("not JSON"), std::string::npos) << cli.last_error();
  EXPECT_EQ(cli.last_error().find("SECRET"), std::string::npos);
  EXPECT_EQ(logs.all(), "");
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
int listen_any(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 8);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// One request, read as raw bytes, shows exactly what the client put on the wire for a DELETE with
// a chunked body.
TEST(JSON_RESTful_Client, DeleteWithABodyIsSentChunked) {
  // Reads one request as raw bytes, up to the end of its chunked body.
  uint16_t port = 0;
  int fd = listen_any(port);
  std::string raw;
  std::thread server([&] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    // Reads until the zero chunk that ends a chunked body, or until EOF or a read error. The
    // reply's Content-Length 11 is the length of {"ok":true}.
    while (raw.find("\r\n0\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        "11\r\n\r\n{\"ok\":true}";
    (void)!write(c, reply.data(), reply.size());
    close(c);
  });
  JSON_RESTful_Client cli(true);
  ASSERT_TRUE(cli.reset("127.0.0.1", port, false));
  HTTP_Request req(HTTP_Request::HTTP_DELETE, "/api/x");
  req.chunked_transfer_encoding(true);
  HTTP_Response rsp;
  Value result;
  EXPECT_TRUE(cli.del(req, Value(json_spirit::Object{{"a", Value(1)}}), rsp, &result));
  // raw is written by the server thread; joining it first makes its contents complete and visible
  // here.
  server.join();
  close(fd);
  EXPECT_EQ(raw.rfind("DELETE /api/x HTTP/1.1\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
  // {"a":1} is 7 bytes, so one chunk of size 7 follows the head, then the zero chunk. No
  // Content-Length may appear.
  EXPECT_NE(raw.find("\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(result.get_obj().at("ok").get_bool());
}

// A listening socket that accepts and immediately resets every connection.
class Resetting_Server {
 public:
  // The accept loop reads once from each connection, then closes it with linger set to {1, 0},
  // which makes the close send a reset instead of a normal end. accepted_ counts connections,
  // letting tests compare it with the client's tries.
  Resetting_Server() {
    fd_ = listen_any(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        ++accepted_;
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        linger l{1, 0};  // close with RST
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(c);
      }
    });
  }
  // stop_ is set first. Shutting down the listening socket makes a blocked accept() fail, which
  // ends the loop before join.
  ~Resetting_Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  uint16_t port_;
  // Atomics, since the accept thread writes these while the test thread reads them.
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Three failures: refused (a free port with nothing listening), reset by the server, and a
// time-out where the handler sleeps longer than the client's limits. Each must return false, clear
// the status and result, set last_error, and log "Failed to send" exactly once with the path. None
// of the query, cookie or body secrets may appear in the log.
TEST(JSON_RESTful_Client, TransportFailuresReturnFalseAndLogOnceWithoutSecrets) {
  Local_Server slow([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("{}", "application/json");
    });
  });
  Resetting_Server resetting;
  struct Case {
    const char* what;
    uint16_t port;
  } cases[] = {{"refused", test_support::free_port()},
               {"reset", resetting.port()},
               {"time-out", slow.port()}};
  for (auto& c : cases) {
    JSON_RESTful_Client cli(true);
    cli.timeouts(1000, 500);
    ASSERT_TRUE(cli.reset("127.0.0.1", c.port, false));
    HTTP_Request req(HTTP_Request::HTTP_POST, "/slow");
    req.query_string("token=QSECRET");
    req.set_header(HTTP_Message::COOKIE, "SESSION=CSECRET");
    Value body(json_spirit::Object{{"pwd", Value(json_spirit::Secure_String("BSECRET"))}});
    corvanta::Log_Capture logs;
    HTTP_Response rsp;
    Value result("stale");
    HTTP_Request get = req;
    get.method(HTTP_Request::HTTP_GET);
    // The slow server has only GET /slow, so that case uses GET; the others POST with a body.
    bool ok =
        c.port == slow.port() ? cli.get(get, rsp, &result) : cli.post(req, body, rsp, &result);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(rsp.status(), 0) << c.what;
    EXPECT_TRUE(result.is_null()) << c.what;
    EXPECT_FALSE(cli.last_error().empty()) << c.what;
    EXPECT_EQ(logs.count("Failed to send"), 1u) << c.what << ": " << logs.all();
    EXPECT_TRUE(logs.contains("/slow")) << c.what;
    for (const char* secret : {"QSECRET", "CSECRET", "BSECRET"})
      EXPECT_FALSE(logs.contains(secret)) << c.what << ": " << logs.all();
  }
}

// A refused connection sent nothing, so even POST is retried. A reset POST may have reached the
// service and is tried only once, while a reset GET is retried.
TEST(JSON_RESTful_Client, RetriesEndWithinTheRetryTimeAndNeverRepeatASentPost) {
  Resetting_Server resetting;
  uint16_t closed = test_support::free_port();
  struct Case {
    const char* what;
    uint16_t port;
    int method;
    bool retried;
  } cases[] = {
      {"refused GET", closed, HTTP_Request::HTTP_GET, true},
      {"refused POST (never sent)", closed, HTTP_Request::HTTP_POST, true},
      {"reset GET", resetting.port(), HTTP_Request::HTTP_GET, true},
      {"reset POST (may have been applied)", resetting.port(), HTTP_Request::HTTP_POST, false},
  };
  // With 2 s of retry time, tries fall at 0 s, 1 s and the end, giving 3 exchanges. Time spent
  // must fall between 1.9 s and 3 s.
  const int RETRY_S = 2;
  for (auto& c : cases) {
    JSON_RESTful_Client cli(true);
    cli.retry_time(RETRY_S);
    ASSERT_TRUE(cli.reset("127.0.0.1", c.port, false));
    corvanta::Log_Capture logs;
    HTTP_Response rsp;
    Value body(json_spirit::Object{{"a", Value(1)}});
    // The resetting server is shared by all cases, so accepts are counted from this snapshot. Each
    // try must show up as exactly one accept.
    int before = resetting.accepted();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cli.send(c.method, HTTP_Request(c.method, "/r"),
                          c.method == HTTP_Request::HTTP_POST ? &body : nullptr, rsp, nullptr));
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(logs.count("Failed to send"), 1u) << c.what << ": " << logs.all();
    if (c.retried) {
      // Tries at 0 and 1 s, a last one at the end of the retry time.
      EXPECT_EQ(cli.exchanges(), 3u) << c.what;
      EXPECT_GE(spent, RETRY_S - 0.1) << c.what;
      EXPECT_LT(spent, RETRY_S + 1.0) << c.what;
      EXPECT_TRUE(logs.contains("after 3 tries")) << c.what << ": " << logs.all();
    } else {
      EXPECT_EQ(cli.exchanges(), 1u) << c.what;
      EXPECT_LT(spent, 1.0) << c.what;
    }
    if (c.port == resetting.port()) {
      EXPECT_EQ(resetting.accepted() - before, static_cast<int>(cli.exchanges())) << c.what;
    }
  }
}

// The service starts 1.5 s into the client's 20 s of retry time, on a port chosen beforehand so
// the client knows where to look. The request must succeed after more than one exchange, logging
// the retry notice but no failure.
TEST(JSON_RESTful_Client, RetriesReachAServiceThatComesUpLate) {
  uint16_t port = test_support::free_port();
  std::unique_ptr<Local_Server> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    late.reset(new Local_Server(
        [](httplib::Server& s) {
          s.Get("/v", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"up\":true}", "application/json");
          });
        },
        nullptr, port));
  });
  JSON_RESTful_Client cli(true);
  cli.retry_time(20);
  ASSERT_TRUE(cli.reset("127.0.0.1", port, false));
  HTTP_Response rsp;
  Value result;
  corvanta::Log_Capture logs;
  bool ok = cli.get(HTTP_Request(HTTP_Request::HTTP_GET, "/v"), rsp, &result);
  // late is set by the starter thread; joining first makes it visible and ensures the server
  // exists before it is checked or destroyed.
  starter.join();
  ASSERT_TRUE(ok) << logs.all();
  EXPECT_TRUE(result.get_obj().at("up").get_bool());
  EXPECT_GT(cli.exchanges(), 1u);
  EXPECT_TRUE(logs.contains("trying again for up to 20 s")) << logs.all();
  EXPECT_FALSE(logs.contains("Failed to send"));
}

// Default headers go with every request unless the request sets that header itself, matched in any
// case. A later default with another case replaces the value, and an empty value removes it. seen
// traces "KSECRET|o", "mine|o", "K2|o", "K2|".
TEST(JSON_RESTful_Client, DefaultHeadersGoWithEveryRequestUnlessItSetsItsOwn) {
  std::mutex m;
  std::vector<std::string> seen;
  Local_Server srv([&](httplib::Server& s) {
    s.Get("/h", [&](const httplib::Request& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(r.get_header_value("X-Access-Key") + "|" + r.get_header_value("X-Other"));
      res.set_content("{}", "application/json");
    });
  });
  JSON_RESTful_Client cli(true);
  ASSERT_TRUE(cli.reset("127.0.0.1", srv.port(), false));
  cli.default_header("X-Access-Key", json_spirit::Secure_String("KSECRET"));
  cli.default_header("X-Other", json_spirit::Secure_String("o"));
  HTTP_Response rsp;
  HTTP_Request plain(HTTP_Request::HTTP_GET, "/h");
  HTTP_Request own = plain;
  own.set_header("x-access-key", "mine");
  EXPECT_TRUE(cli.get(plain, rsp));
  EXPECT_TRUE(cli.get(own, rsp));
  cli.default_header("x-access-key", json_spirit::Secure_String("K2"));  // replaces, any case
  EXPECT_TRUE(cli.get(plain, rsp));
  cli.default_header("X-Other", json_spirit::Secure_String());  // removes
  EXPECT_TRUE(cli.get(plain, rsp));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"KSECRET|o", "mine|o", "K2|o", "K2|"}));
}

// A client that was never reset cannot send. reset() refuses an empty host and port 0.
TEST(JSON_RESTful_Client, ResetRefusesAnEmptyEndpointAndUnboundClientFails) {
  JSON_RESTful_Client cli(true);
  HTTP_Response rsp;
  EXPECT_FALSE(cli.get(HTTP_Request(HTTP_Request::HTTP_GET, "/"), rsp));
  EXPECT_FALSE(cli.reset("", 80, false));
  EXPECT_FALSE(cli.reset("127.0.0.1", 0, false));
}

// ---- TLS ----

class TLS_Files {
 public:
  TLS_Files()
      : ok_(test_support::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                       "subjectAltName=IP:127.0.0.1", "-keyout", key(), "-out",
                                       cert()})
                .exit_code == 0) {}
  bool ok() const { return ok_; }
  std::string cert() const { return dir_.file("cert.pem"); }
  std::string key() const { return dir_.file("key.pem"); }
  const std::string& dir() const { return dir_.path(); }

 private:
  test_support::Temp_Root dir_{"http_test_tls"};
  bool ok_ = false;
};

// The three environment variables are cleared first so that outside settings cannot change which
// certificates the client trusts. Then four clients are tried in turn: the default store rejects
// the self-signed certificate, an explicit CA file accepts it, a CA directory holding a file named
// after the host accepts it, and turning verification off accepts it while logging that once per
// client.
TEST(JSON_RESTful_Client, TLSVerifiesByDefaultAndTrustsAGivenCA) {
  TLS_Files files;
  ASSERT_TRUE(files.ok());
  httplib::SSLServer ssl(files.cert().c_str(), files.key().c_str());
  Local_Server srv(
      [](httplib::Server& s) {
        s.Get("/v", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("{\"ok\":true}", "application/json");
        });
      },
      &ssl);
  HTTP_Request req(HTTP_Request::HTTP_GET, "/v");
  HTTP_Response rsp;
  Value result;
  unsetenv("CORVANTA_TLS_CA_FILE");
  unsetenv("CORVANTA_TLS_CA_DIR");
  unsetenv("CORVANTA_TLS_VERIFY");
  {
    // A self-signed certificate fails against the system store.
    JSON_RESTful_Client cli(true);
    ASSERT_TRUE(cli.reset("127.0.0.1", srv.port(), true));
    corvanta::Log_Capture logs;
    EXPECT_FALSE(cli.get(req, rsp, &result));
    EXPECT_EQ(logs.count("Failed to send"), 1u);
  }
  {
    JSON_RESTful_Client cli(true);
    cli.ca_file(files.cert());
    ASSERT_TRUE(cli.reset("127.0.0.1", srv.port(), true));
    EXPECT_TRUE(cli.get(req, rsp, &result));
    EXPECT_TRUE(result.get_obj().at("ok").get_bool());
  }
  {
    // One CA file per platform, found by host name.
    std::ifstream in(files.cert());
    // The certificate is copied under the host's name plus ".pem", which is how the directory
    // lookup finds it.
    std::ofstream(files.dir() + "/127.0.0.1.pem") << in.rdbuf();
    setenv("CORVANTA_TLS_CA_DIR", files.dir().c_str(), 1);
    JSON_RESTful_Client cli(true);
    ASSERT_TRUE(cli.reset("127.0.0.1", srv.port(), true));
    EXPECT_TRUE(cli.get(req, rsp, &result));
    // Cleared again so the last block runs without the CA directory.
    unsetenv("CORVANTA_TLS_CA_DIR");
  }
  {
    // Skipping verification is explicit and logged.
    JSON_RESTful_Client cli(true);
    cli.verify_peer(false);
    ASSERT_TRUE(cli.reset("127.0.0.1", srv.port(), true));
    corvanta::Log_Capture logs;
    EXPECT_TRUE(cli.get(req, rsp, &result));
    EXPECT_TRUE(cli.get(req, rsp, &result));
    // Two requests but one log line: the notice is given once per client, not per request.
    EXPECT_EQ(logs.count("verification is off"), 1u);
  }
}

}  // namespace

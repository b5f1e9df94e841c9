// Http_Server in-process over raw sockets, plain and TLS: the wire (chunked
// bodies, limits, HEAD, pipelined requests), streamed bodies and file
// answers, and the time limits that close slow clients (short ones here);
// handshakes that go wrong.
#include "host/http/http_server.h"
#include "tests/integration/host/http/raw_http.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_pki.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace hostile;
using corvanta::Http_Body_Sink;
using corvanta::Http_Request;
using corvanta::Http_Response;

// Collects a streamed body; refuses one that holds "stop".
struct Collected {
  // Shared between the sink, which runs on the server's side, and the test thread that checks the
  // result; the sink takes this mutex on each call, and so do the test's checks.
  std::mutex mutex;
  std::string body;
  // finished is set only by finish() and destroyed only by the destructor, so destroyed with
  // finished still false means the server dropped the sink before its body ended.
  bool finished = false, destroyed = false;
};

// Appends every piece the server hands over to Collected::body. It keeps accepting until the
// collected text contains "stop", then fills the response itself (422, "stopped") and returns
// false. On a whole body, finish answers with the byte count.
class Collecting_Sink : public Http_Body_Sink {
 public:
  explicit Collecting_Sink(Collected& c) : c_(c) {}
  ~Collecting_Sink() override {
    std::lock_guard<std::mutex> lock(c_.mutex);
    c_.destroyed = true;
  }
  // Example: pieces {"ab", "c"} with count 2 leave "abc" appended in that order. Returning true
  // asks for more of the body; false ends it with the answer set here.
  bool write(const struct iovec* pieces, size_t count, Http_Response& res) override {
    std::lock_guard<std::mutex> lock(c_.mutex);
    for (size_t i = 0; i < count; ++i)
      c_.body.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    // The search runs over everything collected so far, not just this call's pieces, so a "stop"
    // split across two writes is still caught.
    if (c_.body.find("stop") == std::string::npos) return true;
    res.status = 422;
    res.set_content("stopped", "text/plain");
    return false;
  }
  // The answer is the number of bytes received, e.g. "300000" for the streamed upload test, which
  // compares it with the data it sent.
  void finish(Http_Response& res) override {
    std::lock_guard<std::mutex> lock(c_.mutex);
    c_.finished = true;
    res.set_content(std::to_string(c_.body.size()), "text/plain");
  }

 private:
  // Refers to the fixture's Collected; the sink holds no copy of it.
  Collected& c_;
};

// What the "/wait" handler saw of its client.
struct Waiting {
  std::mutex mutex;
  std::condition_variable cond;
  // started and gone_at_start are written by the handler on entry. gone_at_start starts true so
  // that only the handler's own write can make the test's EXPECT_FALSE pass. release is set by the
  // test to end the wait. saw_gone is set when the handler notices its client left.
  bool started = false, gone_at_start = true, saw_gone = false, release = false;
};

// Each test runs over plain TCP and over TLS (the parameter).
class Http_Server_Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    corvanta::Http_Server_Options o;
    if (GetParam()) {
      ASSERT_TRUE(pki_.ok() && pki_.issue("server", "IP:127.0.0.1"));
      o.tls_cert = pki_.cert("server");
      o.tls_key = pki_.key("server");
      tls_ = insecure_tls_client();
    }
    // 300 ms for a whole head: SlowClientsAreClosed sends half a head and expects the close well
    // within its 3 s.
    o.head_timeout = 300ms;
    o.idle_timeout = 2s;
    // 1 << 20 is 1,048,576 per one-second window. A 3-byte upload or a reader that takes nothing
    // falls far below it once the window has passed.
    o.min_rate = 1 << 20;
    o.rate_window = std::chrono::seconds(1);
    // The idle test opens exactly this many connections and then needs one more to be served.
    o.max_connections = 8;
    // The check sees only the head, so a refused request gets 401 "refused" even though its body
    // follows. header() gives nullptr when the header is absent.
    o.authorize = [](const corvanta::Http_Request_Head& head, Http_Response& res) {
      if (head.header("X-Refuse") == nullptr) return true;
      res.status = 401;
      res.set_content("refused", "text/plain");
      return false;
    };
    server_ = std::make_unique<corvanta::Http_Server>(o);
    corvanta::Http_Route echo;
    echo.method = "POST";
    // The capture group gives matches[1]. For "/echo/ab" it is "ab", and [a-z]* also allows an
    // empty segment.
    echo.pattern = "/echo/([a-z]*)";
    // Used by the 413 rows: a declared 1025 and a chunked 1024 + 1 both exceed it.
    echo.body_limit = 1024;
    echo.handler = [](Http_Request& req, Http_Response& res) {
      // Answers "segment:body:q". With "/echo/ab?q=a%20b+c" and body "hello" that is "ab:hello:a b
      // c". Without q the answer ends in a colon, as in "one:1:".
      res.set_content(req.matches[1] + ":" + req.body + ":" + req.param("q"), "text/plain");
    };
    server_->add_route(std::move(echo));
    corvanta::Http_Route upload;
    upload.method = "PUT";
    upload.pattern = "/upload";
    // A stream route hands the body to a fresh Collecting_Sink per request instead of the handler
    // reading req.body. Every sink writes into the same collected_.
    upload.stream = [this](Http_Request&, Http_Response&) {
      return std::make_unique<Collecting_Sink>(collected_);
    };
    server_->add_route(std::move(upload));
    corvanta::Http_Route file;
    file.method = "GET";
    file.pattern = "/file";
    file.handler = [this](Http_Request& req, Http_Response& res) {
      // file_ is read at request time, so each file test sets file_ and file_size_ before its
      // first request.
      int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      // ?from=N&len=M sends a part of the file.
      std::string from = req.param("from"), len = req.param("len");
      // Without from, the whole file_size_ bytes are sent. Otherwise len bytes starting at from;
      // e.g. from=1&len=4095 sends bytes 1 to 4095.
      if (from.empty())
        res.set_file(fd, file_size_, "application/octet-stream");
      else
        res.set_file(fd, std::stoull(len), "application/octet-stream", std::stoull(from));
    };
    server_->add_route(std::move(file));
    corvanta::Http_Route wait;
    wait.method = "POST";
    wait.pattern = "/wait";
    // Records what it sees on entry and wakes the test. It then polls client_gone() every 10 ms
    // for up to 10 s until the test sets release or the client leaves. Either way it answers
    // "waited".
    wait.handler = [this](Http_Request& req, Http_Response& res) {
      std::unique_lock<std::mutex> lock(waiting_.mutex);
      waiting_.started = true;
      waiting_.gone_at_start = req.client_gone();
      waiting_.cond.notify_all();
      auto end = std::chrono::steady_clock::now() + 10s;
      while (!waiting_.release && std::chrono::steady_clock::now() < end) {
        if (req.client_gone()) {
          waiting_.saw_gone = true;
          break;
        }
        // wait_for gives up the mutex while it sleeps, so the test can set release. The test never
        // notifies, so the 10 ms timeout is what bounds how soon release or a departed client is
        // noticed.
        waiting_.cond.wait_for(lock, 10ms);
      }
      res.set_content("waited", "text/plain");
    };
    server_->add_route(std::move(wait));
    std::string error;
    // Binding first reports errors before any thread runs; port() is read only after bind and
    // start.
    ASSERT_TRUE(server_->bind(error)) << error;
    server_->start();
    port_ = server_->port();
  }

  test_support::Test_PKI pki_;
  // Stays null in the plain run and is passed to every client helper in the TLS run.
  SSL_CTX* tls_ = nullptr;  // the client's, over TLS
  std::unique_ptr<corvanta::Http_Server> server_;
  int port_ = 0;
  Collected collected_;
  Waiting waiting_;
  // Empty until a file test sets it; only the /file route uses it.
  std::string file_;
  uint64_t file_size_ = 0;
};

// Each row is one request on its own connection, checked for status and, where given, the answer
// body.
TEST_P(Http_Server_Test, WholeBodiesAnswerAsTheWireSays) {
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The head lacks its framing header and blank line; each row adds them. In q, both %20 and +
  // decode to a space, giving "a b c".
  const std::string head = "POST /echo/ab?q=a%20b+c HTTP/1.1\r\nHost: x\r\n";
  const Row rows[] = {
      {"declared length", head + "Content-Length: 5\r\n\r\nhello", 200, "ab:hello:a b c"},
      {"chunked, with extension and trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n",
       200, "ab:hello!:a b c"},
      {"chunked, size not hexadecimal",
       head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"chunked, data longer than its size",
       head + "Transfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"declared over the limit", head + "Content-Length: 1025\r\n\r\n", 413, ""},
      {"chunked over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'a') +
           "\r\n1\r\na\r\n0\r\n\r\n",
       413, ""},
      {"refused after the head", head + "X-Refuse: 1\r\nContent-Length: 5\r\n\r\nhello", 401,
       "refused"},
      {"no such route", "POST /nowhere HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404, ""},
      {"head too large", "GET /file HTTP/1.1\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", 431,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string body;
    EXPECT_EQ(one_request(port_, row.request, &body, 5s, tls_), row.status) << body;
    // Error rows leave body empty, so only their status is compared.
    if (!row.body.empty()) {
      EXPECT_EQ(body, row.body);
    }
  }
}

// Requests sent together on one connection are answered in order on it.
TEST_P(Http_Server_Test, PipelinedRequestsAnswerInOrder) {
  // All three requests go out in one send, the middle one chunked. Each answer must come back on
  // the same connection in request order.
  Raw_Conn c(port_, tls_);
  ASSERT_TRUE(c.send(request("POST", "/echo/one", {}, "1") +
                     "POST /echo/two HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n2\r\n0\r\n"
                     "\r\n" +
                     request("POST", "/echo/three", {}, "3")));
  std::string body;
  EXPECT_EQ(c.read_answer(5s, &body), 200);
  EXPECT_EQ(body, "one:1:");
  EXPECT_EQ(c.read_answer(5s, &body), 200);
  EXPECT_EQ(body, "two:2:");
  EXPECT_EQ(c.read_answer(5s, &body), 200);
  EXPECT_EQ(body, "three:3:");
}

// A streamed body reaches the sink whole, however it is cut into sends and
// chunks; a sink that stops answers for itself and the connection closes.
TEST_P(Http_Server_Test, StreamedBodiesReachTheSink) {
  std::string data;
  // Letters cycle from a to w in order, so the data never spells "stop" and the sink accepts all
  // 300000 bytes.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 23);
  std::string chunked = "PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunks of 7777 bytes (hex 1e61): 38 full ones make 295526 bytes, and a last one of 4474
  // completes 300000.
  for (size_t at = 0; at < data.size(); at += 7777) {
    std::string piece = data.substr(at, 7777);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  {
    Raw_Conn c(port_, tls_);
    // Sends of 50000 bytes fall across chunk sizes and data, so the server must parse chunks cut
    // at arbitrary points.
    for (size_t at = 0; at < chunked.size(); at += 50000)
      ASSERT_TRUE(c.send(chunked.substr(at, 50000)));
    std::string body;
    EXPECT_EQ(c.read_answer(5s, &body), 200);
    EXPECT_EQ(body, std::to_string(data.size()));
    std::lock_guard<std::mutex> lock(collected_.mutex);
    EXPECT_TRUE(collected_.body == data);
    EXPECT_TRUE(collected_.finished);
  }
  // Both parts share collected_, so the first part's result is cleared before the second runs.
  collected_.body.clear();
  collected_.finished = false;
  {
    Raw_Conn c(port_, tls_);
    // Declares 1,000,000 bytes but sends only 8. The sink refuses at "stop", so the 422 arrives
    // before the rest of the body. The connection is then expected to close rather than serve
    // further requests.
    ASSERT_TRUE(c.send("PUT /upload HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nabc stop"));
    std::string body;
    EXPECT_EQ(c.read_answer(5s, &body), 422);
    EXPECT_EQ(body, "stopped");
    EXPECT_TRUE(c.closed_by_peer(5s));
    std::lock_guard<std::mutex> lock(collected_.mutex);
    // A refused body never reaches finish().
    EXPECT_FALSE(collected_.finished);
  }
}

// A file answer is the file's bytes; HEAD tells its length without them.
TEST_P(Http_Server_Test, FileAnswersAndHead) {
  // 20 MiB, zero except every 512th byte, which holds the low byte of its block number. A part
  // taken from the wrong offset therefore differs.
  test_support::Temp_Root root("http-server-test");
  std::string data(20 << 20, '\0');
  for (size_t i = 0; i < data.size(); i += 512) data[i] = static_cast<char>(i / 512);
  ASSERT_TRUE(root.write("f", data));
  file_ = root.file("f");
  file_size_ = data.size();
  std::string body;
  // The long timeout leaves room for 20 MiB over TLS.
  EXPECT_EQ(one_request(port_, request("GET", "/file", {}), &body, 30s, tls_), 200);
  EXPECT_TRUE(body == data) << body.size();
  Raw_Conn c(port_, tls_);
  // HEAD and a POST in one send: if HEAD's answer carried a body, the next read would not find the
  // POST's answer.
  ASSERT_TRUE(c.send(request("HEAD", "/file", {}) + request("POST", "/echo/x", {}, "y")));
  std::string head = c.read_head(5s);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(data.size())), std::string::npos);
  // The next answer follows the head at once: HEAD sent no body.
  EXPECT_EQ(c.read_answer(5s, &body), 200);
  EXPECT_EQ(body, "x:y:");
  // Parts of the file, across the server's read-ahead windows.
  const std::pair<size_t, size_t> parts[] = {
      {0, 1}, {1, 4095}, {5 << 20, 9 << 20}, {(20 << 20) - 7, 7}, {12345, (20 << 20) - 12345}};
  for (auto [from, len] : parts) {
    SCOPED_TRACE(std::to_string(from) + "+" + std::to_string(len));
    std::string part;
    EXPECT_EQ(one_request(
                  port_,
                  request("GET",
                          "/file?from=" + std::to_string(from) + "&len=" + std::to_string(len), {}),
                  &part, 30s, tls_),
              200);
    EXPECT_TRUE(part == data.substr(from, len)) << part.size();
  }
}

// parse_byte_range gives PART with inclusive first and last, UNSATISFIABLE, or WHOLE when the
// header is to be ignored. With size 1000, "bytes=-10" is the last ten bytes 990 to 999 and
// "bytes=-5000" clamps to 0 to 999. A start at or past the size, a zero suffix, or an empty file
// is unsatisfiable. Several ranges, reversed bounds, bad syntax, another unit, or an overflowing
// number fall back to WHOLE.
TEST(Byte_Range_Test, OneRangeIsTakenTheRestIgnoredOrRefused) {
  using corvanta::Byte_Range;
  struct Case {
    const char* header;
    uint64_t size;
    Byte_Range want;
    uint64_t first, last;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, Byte_Range::PART, 0, 99},
      {"bytes=100-", 1000, Byte_Range::PART, 100, 999},
      {"bytes=990-5000", 1000, Byte_Range::PART, 990, 999},  // cut at the end
      {" bytes=5-5 ", 1000, Byte_Range::PART, 5, 5},
      {"bytes=-10", 1000, Byte_Range::PART, 990, 999},
      {"bytes=-5000", 1000, Byte_Range::PART, 0, 999},
      {"bytes=1000-", 1000, Byte_Range::UNSATISFIABLE, 0, 0},
      {"bytes=-0", 1000, Byte_Range::UNSATISFIABLE, 0, 0},
      {"bytes=0-0", 0, Byte_Range::UNSATISFIABLE, 0, 0},
      {"bytes=0-1,5-6", 1000, Byte_Range::WHOLE, 0, 0},
      {"bytes=9-1", 1000, Byte_Range::WHOLE, 0, 0},
      {"bytes=a-1", 1000, Byte_Range::WHOLE, 0, 0},
      {"bytes=-", 1000, Byte_Range::WHOLE, 0, 0},
      {"items=0-1", 1000, Byte_Range::WHOLE, 0, 0},
      {"bytes=99999999999999999999-", 1000, Byte_Range::WHOLE, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t first = 0, last = 0;
    EXPECT_EQ(corvanta::parse_byte_range(c.header, c.size, first, last), c.want) << c.header;
    // first and last are checked only for PART.
    if (c.want == Byte_Range::PART) {
      EXPECT_EQ(first, c.first) << c.header;
      EXPECT_EQ(last, c.last) << c.header;
    }
  }
}

// Slow clients are closed: a head not whole within its time, a body slower
// than the minimum rate once its window has passed.
TEST_P(Http_Server_Test, SlowClientsAreClosed) {
  // Half a head and nothing more: head_timeout (300 ms) should close it long before 3 s.
  Raw_Conn head(port_, tls_);
  ASSERT_TRUE(head.send("POST /echo/a HTTP/1.1\r\n"));
  EXPECT_TRUE(head.closed_by_peer(3s));
  Raw_Conn body(port_, tls_);
  // Declares 100,000,000 bytes but sends three, far below 1 << 20 per 1 s window, so the server
  // closes it once the window has passed.
  ASSERT_TRUE(body.send("PUT /upload HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nabc"));
  EXPECT_TRUE(body.closed_by_peer(6s));
  // The sink of the cut upload is dropped without finishing.
  bool dropped = false;
  // The sink is destroyed on the server's side after the close, so the test polls for up to 100 ×
  // 20 ms = 2 s.
  for (int i = 0; i < 100 && !dropped; ++i) {
    {
      std::lock_guard<std::mutex> lock(collected_.mutex);
      dropped = collected_.destroyed && !collected_.finished;
    }
    if (!dropped) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(dropped);
}

// An answer its client does not read is cut once its window has passed;
// at the connection limit, a connection that waits idle gives way to a new
// one.
TEST_P(Http_Server_Test, SlowReadersAndIdleConnectionsGiveWay) {
  test_support::Temp_Root root("http-server-test");
  // 40 MiB of one letter, twice the size of the earlier file.
  ASSERT_TRUE(root.write("f", std::string(40 << 20, 'f')));
  file_ = root.file("f");
  file_size_ = 40 << 20;
  Raw_Conn reader(port_, tls_);
  ASSERT_TRUE(reader.send(request("GET", "/file", {})));
  // The client reads nothing for 3.5 s, longer than the 1 s rate window. The expectation is that
  // the answer was cut, so read_answer gives 0 instead of a status.
  std::this_thread::sleep_for(3500ms);
  std::string body;
  EXPECT_EQ(reader.read_answer(5s, &body), 0) << "the whole answer came";

  std::vector<std::unique_ptr<Raw_Conn>> idle;
  // Eight connections, as many as max_connections, that send nothing. The 100 ms sleep lets the
  // server take them before one more client asks to be served.
  for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Raw_Conn>(port_, tls_));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(one_request(port_, request("POST", "/echo/x", {}, "y"), &body, 5s, tls_), 200);
  EXPECT_EQ(body, "x:y:");
}

// Over TLS, connections whose handshake goes wrong are closed, each alone:
// the server answers the next client.
class Http_Server_Tls_Test : public Http_Server_Test {};

// This suite is instantiated only with true, so SetUp always configures TLS.
TEST_P(Http_Server_Tls_Test, HandshakesThatGoWrongAreClosed) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"plain HTTP on the TLS port", request("POST", "/echo/a", {}, "b")},
      {"nothing sent", ""},
      {"a hello cut short", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"a record of no known type", std::string("\x63\x03\x03\x00\x05hello", 10)},
      {"a hello too long for a record",
       std::string("\x16\x03\x01\xff\xff", 5) + std::string(65535, 'h')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No TLS context: each row's bytes go onto the TCP stream exactly as written.
    Raw_Conn c(port_);  // TCP only: the rows speak for themselves
    ASSERT_TRUE(c.ok());
    // The "nothing sent" row sends no bytes; the server must still close it within 3 s.
    if (!row.bytes.empty()) c.send(row.bytes);
    EXPECT_TRUE(c.closed_by_peer(3s));
    std::string body;
    // After each bad connection, a proper TLS request must still be served.
    EXPECT_EQ(one_request(port_, request("POST", "/echo/x", {}, "y"), &body, 5s, tls_), 200);
    EXPECT_EQ(body, "x:y:");
  }
}

}  // namespace

// A handler can tell that its client closed the connection before the
// answer; a client that is waiting has not gone.
TEST_P(Http_Server_Test, AHandlerSeesItsClientGo) {
  // Two passes: one where the test releases the handler and reads the answer, one where the client
  // disconnects while the handler waits.
  for (bool client_stays : {true, false}) {
    SCOPED_TRACE(client_stays ? "client waits" : "client leaves");
    {
      std::lock_guard<std::mutex> lock(waiting_.mutex);
      // Reset under the lock before each request, so one pass's results cannot satisfy the other's
      // checks.
      waiting_.started = waiting_.saw_gone = waiting_.release = false;
      waiting_.gone_at_start = true;
    }
    auto c = std::make_unique<Raw_Conn>(port_, tls_);
    ASSERT_TRUE(c->send(request("POST", "/wait", {}, "x")));
    {
      std::unique_lock<std::mutex> lock(waiting_.mutex);
      // The predicate handles a notify that came before this wait and also spurious wakeups; 10 s
      // bounds a handler that never starts.
      ASSERT_TRUE(waiting_.cond.wait_for(lock, 10s, [this] { return waiting_.started; }));
      EXPECT_FALSE(waiting_.gone_at_start);
      // The handler sees release at its next 10 ms wake-up, since the test sends no notify.
      if (client_stays) waiting_.release = true;
    }
    if (client_stays) {
      std::string body;
      EXPECT_EQ(c->read_answer(10s, &body), 200);
      EXPECT_EQ(body, "waited");
      std::lock_guard<std::mutex> lock(waiting_.mutex);
      EXPECT_FALSE(waiting_.saw_gone);
      continue;
    }
    c.reset();  // the client closes its connection
    auto end = std::chrono::steady_clock::now() + 10s;
    bool saw = false;
    // The handler sets saw_gone at its next poll after noticing the close, so the test polls for
    // up to 10 s.
    while (!saw && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard<std::mutex> lock(waiting_.mutex);
      saw = waiting_.saw_gone;
    }
    EXPECT_TRUE(saw);
  }
}

// Adds "Plain" or "Tls" to each test name, e.g.
// Wire/Http_Server_Test.PipelinedRequestsAnswerInOrder/Tls.
static std::string transport(const ::testing::TestParamInfo<bool>& i) {
  return i.param ? "Tls" : "Plain";
}
INSTANTIATE_TEST_SUITE_P(Wire, Http_Server_Test, ::testing::Values(false, true), transport);
INSTANTIATE_TEST_SUITE_P(Wire, Http_Server_Tls_Test, ::testing::Values(true), transport);

// Http_Server: the HTTP/1.1 server (plain or HTTPS) of the host's daemons.
//
// Sockets are served by a few I/O threads with asynchronous reads and
// writes; handlers run on worker pools, so a slow client costs a timer and a
// buffer, never a thread. A request head must arrive whole within
// head_timeout; a body (and a response) must move at min_rate bytes/s on
// average over rate_window once that window has passed (time spent waiting
// for a handler does not count). authorize is called right after the head,
// before any byte of the body is read: a refusal is answered and the
// connection closed. Bodies over their route's limit are refused with 413
// (chunked ones as soon as they pass it), so memory stays bounded.
//
// A route either takes its body whole (Http_Route::handler, body in
// Http_Request::body, up to body_limit) or streams it (Http_Route::stream:
// the handler opens an Http_Body_Sink that gets the body in pieces, each on
// a worker thread, while the next piece is read). A response is a text, an
// open file (sent with sendfile on plain TCP) or a source read on a worker.
//
// Routes and pools are added before start(); after that the server is
// thread-safe. stop() (or the destructor) closes every connection and joins
// every thread it started.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta {

using Http_Headers = std::vector<std::pair<std::string, std::string>>;

// What arrived before the body.
struct Http_Request_Head {
  std::string method;  // "GET", "PUT", ... (a HEAD request is routed as GET)
  std::string target;  // as sent
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the target's query string, as sent
  std::string remote;  // the peer's address
  Http_Headers headers;
  int64_t content_length = -1;  // -1: none declared
  bool chunked = false;

  // The first header of that name (compared without case), null when absent.
  const std::string* header(std::string_view name) const;
  std::string header_value(std::string_view name) const;
  // The first query parameter of that name, percent-decoded ("+" a space).
  bool has_param(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct Http_Request : Http_Request_Head {
  std::vector<std::string> matches;  // the route pattern's groups; [0] the whole path
  std::string body;                  // whole-body routes only
  // Set by the server: true once the client will not read the answer (it
  // closed the connection, or shut down its sending side, or the server
  // dropped the connection). Callable from any thread, also after the
  // handler returned.
  std::function<bool()> client_gone;
};

// An answer. Exactly one body: text, file or source. Movable, not copyable.
class Http_Response {
 public:
  // source(buffer, capacity, n): fills buffer with up to capacity bytes and
  // sets n (0 only at the end); false on a failure, which cuts the answer.
  using Source = std::function<bool(char* buffer, size_t capacity, size_t& n)>;

  Http_Response() = default;
  ~Http_Response();
  Http_Response(Http_Response&& o) noexcept;
  Http_Response& operator=(Http_Response&& o) noexcept;
  Http_Response(const Http_Response&) = delete;
  Http_Response& operator=(const Http_Response&) = delete;

  void set_content(std::string text, const std::string& content_type);
  // Sends size bytes of fd from offset; the response owns fd from here on.
  void set_file(int fd, uint64_t size, const std::string& content_type, uint64_t offset = 0);
  // Sends length bytes made by source on a worker thread.
  void set_source(Source source, uint64_t length, const std::string& content_type);
  // Replaces a header of that name (Content-Length is the server's).
  void set_header(const std::string& name, const std::string& value);

  int status = 200;
  Http_Headers headers;
  std::string body;
  bool close = false;  // close the connection after this answer

  int file_fd() const { return fd_; }
  uint64_t file_offset() const { return offset_; }
  uint64_t length() const;
  const Source& source() const { return source_; }

 private:
  void reset_body();
  int fd_ = -1;
  uint64_t length_ = 0;  // of the file or the source
  uint64_t offset_ = 0;  // where the file's bytes start
  Source source_;
};

// Where a streamed body goes. Its calls come one at a time, in order, each
// on a worker thread. A sink destroyed without finish() has not seen the
// whole body (the client went away or was too slow): it drops what it
// wrote.
class Http_Body_Sink {
 public:
  virtual ~Http_Body_Sink() = default;
  // The next pieces of the body (a buffer's worth, in order). False stops
  // the upload; res holds the answer.
  virtual bool write(const struct iovec* pieces, size_t count, Http_Response& res) = 0;
  // The whole body arrived; res gets the answer.
  virtual void finish(Http_Response& res) = 0;
};

struct Http_Route {
  using Handler = std::function<void(Http_Request& req, Http_Response& res)>;
  // Returns the sink of the body, or null when res already holds the answer.
  using Stream_Handler =
      std::function<std::unique_ptr<Http_Body_Sink>(Http_Request& req, Http_Response& res)>;
  using Pool_Chooser = std::function<size_t(const Http_Request& req)>;

  std::string method;   // "GET" also serves HEAD (the answer without its body)
  std::string pattern;  // ECMAScript regex matching the whole decoded path
  Handler handler;      // whole body
  Stream_Handler stream;
  size_t pool = 0;                         // the worker pool of the handler
  uint64_t body_limit = 16 * 1024 * 1024;  // whole bodies; streamed ones have none
  // When set, runs on the route's pool first and names the pool of the
  // handler (a request that needs slow work moves to a pool of its own).
  Pool_Chooser pool_for;
};

struct Http_Server_Options {
  std::string host = "127.0.0.1";
  int port = 0;                   // 0: any free port (port() tells)
  std::string tls_cert, tls_key;  // PEM files; both set: HTTPS
  size_t io_threads = 2;
  size_t threads = 8;            // of pool 0
  size_t queue = 1024;           // requests waiting for a worker of a pool; more: 503
  size_t max_connections = 512;  // past this, idle ones are closed, then accepting waits
  size_t header_limit = 64 * 1024;
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};  // keep-alive wait for the next request
  uint64_t min_rate = 64 * 1024;                  // bytes per second
  std::chrono::seconds rate_window{10};
  // Called right after the head on an I/O thread (keep it quick): false
  // refuses the request with res (the connection is closed).
  std::function<bool(const Http_Request_Head& head, Http_Response& res)> authorize;
};

class Http_Server {
 public:
  explicit Http_Server(Http_Server_Options options);
  ~Http_Server();
  Http_Server(const Http_Server&) = delete;
  Http_Server& operator=(const Http_Server&) = delete;

  // A worker pool of its own (pool 0, of options.threads, always exists);
  // its index.
  size_t add_pool(const std::string& name, size_t threads);
  void add_route(Http_Route route);

  // Binds (SO_REUSEADDR only, backlog SOMAXCONN): connections wait in the
  // backlog until start(). False with error set when the address or the
  // TLS files cannot be used.
  bool bind(std::string& error);
  // Starts serving (once, after bind()).
  void start();
  int port() const;
  void stop();

  struct Impl;  // the server's state, known to http_server.cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

// What a request's "Range" header asks of a body of size bytes: one range,
// "bytes=first-last", "bytes=first-" or "bytes=-suffix" (PART, first and last
// set, last cut at the end); one that starts past the end, or an empty
// suffix (UNSATISFIABLE, answered 416); anything else, several ranges
// included (WHOLE: the header is ignored and the whole body sent).
enum class Byte_Range { WHOLE, PART, UNSATISFIABLE };
Byte_Range parse_byte_range(std::string_view header, uint64_t size, uint64_t& first,
                            uint64_t& last);

}  // namespace corvanta

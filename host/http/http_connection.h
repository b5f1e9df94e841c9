// Http_Connection: one kept-alive HTTP/1.1 connection for large answer
// bodies, received straight into the caller's buffers (no copy through a
// library's buffer on the way).
//
// libcurl makes the connection (CURLOPT_CONNECT_ONLY: name resolution,
// connect time-out, TCP_NODELAY and keep-alive probes, TLS with the trust
// rules of tls_trust.h); the request head is written and the answer's head
// parsed here. An answer must be framed by Content-Length: one without it,
// with a Transfer-Encoding, an interim (1xx) answer or a malformed head is
// refused with a clear error. A plain connection wakes its reader for large
// pieces only (SO_RCVLOWAT, waited for with poll), never past the end of a
// body. After a whole
// answer the connection carries the next request; before reusing it, one
// that the service closed meanwhile is made again (once, for GET and HEAD
// only). Bytes past an answer's body are refused.
//
// The header lines given to init() go with every request and may hold a
// secret: they are never logged and are wiped when the object goes.
// Used by one thread at a time, except stop(), which any thread may call.
#pragma once

#include "host/http/tls_trust.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvanta {

class Http_Connection {
 public:
  struct Answer {
    int status = 0;
    uint64_t length = 0;        // of the body
    std::string content_range;  // "" when absent
  };

  Http_Connection() = default;
  ~Http_Connection();
  Http_Connection(const Http_Connection&) = delete;
  Http_Connection& operator=(const Http_Connection&) = delete;

  // For the service at base ("http(s)://host:port", host, port and ssl as
  // parsed from it), verified with trust's rules (on the thread that owns
  // trust); head_lines ("Name: value\r\n" each) go with every request. No
  // connection is made before the first request. False when libcurl cannot
  // make a handle.
  bool init(const std::string& base, const std::string& host, uint16_t port, bool ssl,
            Tls_Trust& trust, std::string head_lines);

  // Sends "<method> <target> HTTP/1.1" with the Host line, the init() lines
  // and more_lines, and reads the answer's head. The previous answer must
  // have been read to its end (or the connection closed). False with err set
  // (empty when stop() was called).
  bool request(const char* method, const std::string& target, const std::string& more_lines,
               Answer& answer, std::string& err);
  // Up to n bytes of the body into p: > 0; 0 when the body ended (body_left()
  // tells whether whole, or cut short by the service); -1 on failure, err
  // set (empty when stop() was called).
  int64_t read_body(char* p, size_t n, std::string& err);
  uint64_t body_left() const { return body_left_; }

  // Closes the connection: the next request makes a new one. For an answer
  // not read to its end.
  void close();
  // From any thread: ends the owner's wait on the network at once and fails
  // its calls until restart() (the connection is closed then).
  void stop();
  void restart();
  bool stopped() const { return stopped_; }

 private:
  bool connect(std::string& err);
  bool send_all(const char* p, size_t n, std::string& err);
  // One receive: > 0 bytes, 0 at the connection's end, -1 on failure.
  int64_t receive(char* p, size_t n, size_t low_water, std::string& err);
  bool wait(short events, std::string& err);
  bool idle_and_open();
  bool read_head(bool head_only, Answer& answer, bool& nothing, std::string& err);
  bool body_ended(std::string& err);

  void* curl_ = nullptr;  // CURL*, with the options of init()
  char errbuf_[256] = {};
  bool ssl_ = false;
  std::string host_line_, head_lines_;
  // The connection: fd_ is written by the owner under m_, which stop() takes.
  std::mutex m_;
  int fd_ = -1;
  std::atomic<bool> stopped_{false};
  bool connected_ = false;  // the handle holds a connection (maybe a dead one)
  bool reused_ = false;     // it carried a whole answer before
  bool keep_ = true;        // the service keeps it open after this answer
  size_t low_water_ = 1;    // the socket's SO_RCVLOWAT
  std::string in_;          // received past the head, not yet read
  size_t in_pos_ = 0;
  uint64_t body_left_ = 0;
};

}  // namespace corvanta

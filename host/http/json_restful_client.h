// JSON_RESTful_Client: the host's HTTP(S) client for JSON REST services,
// over libcurl (namespace corvanta, like the rest of the host library).
//
// One client holds one endpoint (reset(host, port, ssl)) and one libcurl
// handle whose connection is kept open and reused between requests when the
// client was built with keep_alive = true. TCP_NODELAY is on. Every exchange
// has a connect time-out and a whole-exchange time-out (timeouts()).
//
// Bodies are JSON values written as compact text (secure strings as plain
// strings; the client wipes its copies of request and response bodies after
// each exchange); a response body is parsed into the result value when one is given
// (an empty body gives null). Each call returns true only when the exchange
// completed with a status in 200..299 (and, when a result is asked for, a
// body that is empty or JSON; a 2xx answer that is not JSON returns false
// without logging, last_error() saying so). A status outside that range returns
// false without logging: the response holds the status and headers, and the
// result holds the parsed body when it was JSON (null otherwise). A transport
// failure (refused, reset, time-out, TLS failure) returns false with status 0
// and a null result, and is logged once at error level with the method, the
// path and the reason (unless quiet()); headers, query strings and bodies are
// never logged.
//
// Retries (retry_time): a transport failure is tried again, with pauses from
// Exponential_Backoff_Iterator (1, 3, 7, 7, ... s), until the retry time since
// the first try is used up. A request that never reached the server (refused,
// unresolved, connect time-out) is retried whatever its method; one that may
// have reached it (reset, time-out, no answer) only when its method is
// idempotent (not POST or PATCH, which could be applied twice). TLS failures
// and answers of any status are not retried.
//
// TLS: certificate and host-name verification are on by default, against the
// system's CA store. To trust a platform's own CA, use, in order of
// precedence:
//   - ca_file(path) on the client (a PEM file of trusted CAs);
//   - the directory named by CORVANTA_TLS_CA_DIR: the file "<host>.pem" in it,
//     when it exists, is the CA file for that host (one file per platform);
//   - CORVANTA_TLS_CA_FILE: a PEM file of CAs trusted by every client.
// A CA file replaces the system store for that client. Verification is
// skipped only when asked explicitly: verify_peer(false), or
// CORVANTA_TLS_VERIFY=0 in the environment (logged as a warning once per
// client).
//
// Not synchronised: one thread uses a client at a time; separate threads use
// separate clients.
#pragma once

#include "host/http/http_message.h"
#include "host/http/tls_trust.h"
#include "json/value.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvanta {

class JSON_RESTful_Client {
 public:
  static constexpr long DEFAULT_CONNECT_TIMEOUT_MS = 10000;
  static constexpr long DEFAULT_TIMEOUT_MS = 300000;

  // keep_alive: reuse the open connection between requests (otherwise each
  // request opens its own).
  explicit JSON_RESTful_Client(bool keep_alive = true);
  ~JSON_RESTful_Client();
  JSON_RESTful_Client(const JSON_RESTful_Client&) = delete;
  JSON_RESTful_Client& operator=(const JSON_RESTful_Client&) = delete;

  // Binds the client to an endpoint and closes a connection to the previous
  // one. False for an empty host or port 0 (logged).
  bool reset(const std::string& host, uint16_t port, bool ssl);

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool ssl() const { return ssl_; }

  // TLS trust; see the file comment. An empty path goes back to the defaults.
  void ca_file(const std::string& path) { tls_.ca_file = path; }
  void verify_peer(bool on) { tls_.verify = on ? 1 : 0; }
  // Connect and whole-exchange time-outs in milliseconds (0 = no limit).
  void timeouts(long connect_ms, long total_ms) {
    connect_timeout_ms_ = connect_ms;
    timeout_ms_ = total_ms;
  }
  // Seconds during which transport failures are retried (see the file
  // comment); 0, the default, is one try. A last try starts at the latest at
  // the end of that time and then has at most a second to connect.
  void retry_time(int seconds) { retry_seconds_ = seconds < 0 ? 0 : seconds; }
  int retry_time() const { return retry_seconds_; }

  // A header sent with every request that does not set it itself, such as an
  // access key. The value is kept as a secure string and the header line is
  // wiped after each exchange. An empty value removes the header.
  void default_header(const std::string& name, const json_spirit::Secure_String& value);

  bool get(const HTTP_Request& req, HTTP_Response& rsp, json_spirit::Value* result = nullptr);
  bool post(const HTTP_Request& req, const json_spirit::Value& body, HTTP_Response& rsp,
            json_spirit::Value* result = nullptr);
  bool put(const HTTP_Request& req, const json_spirit::Value& body, HTTP_Response& rsp,
           json_spirit::Value* result = nullptr);
  bool patch(const HTTP_Request& req, const json_spirit::Value& body, HTTP_Response& rsp,
             json_spirit::Value* result = nullptr);
  bool del(const HTTP_Request& req, HTTP_Response& rsp, json_spirit::Value* result = nullptr);
  bool del(const HTTP_Request& req, const json_spirit::Value& body, HTTP_Response& rsp,
           json_spirit::Value* result = nullptr);

  // Any method (the request's own), with an optional body. The calls above
  // are this with their method.
  bool send(int method, const HTTP_Request& req, const json_spirit::Value* body, HTTP_Response& rsp,
            json_spirit::Value* result);

  // Number of tries sent (completed or not) since construction.
  uint64_t exchanges() const { return exchanges_; }

  // Text of the last transport failure ("" after a completed exchange).
  const std::string& last_error() const { return error_; }
  // The last transport failure was a time-out (connect or whole exchange).
  bool timed_out() const { return timed_out_; }

  // quiet(true): transport failures are not logged here, for a
  // caller that logs its own failure once with more context.
  void quiet(bool on) { quiet_ = on; }

 private:
  void wipe_buffers();

  void* curl_ = nullptr;  // CURL*
  bool keep_alive_;
  std::string host_;
  uint16_t port_ = 0;
  bool ssl_ = false;
  std::string base_url_;
  Tls_Trust tls_;
  long connect_timeout_ms_ = DEFAULT_CONNECT_TIMEOUT_MS;
  long timeout_ms_ = DEFAULT_TIMEOUT_MS;
  int retry_seconds_ = 0;
  std::vector<std::pair<std::string, json_spirit::Secure_String>> default_headers_;
  std::string error_;
  bool timed_out_ = false;
  bool quiet_ = false;
  uint64_t exchanges_ = 0;
  // Reused between requests.
  std::string url_;
  std::string send_buf_;
  std::string recv_buf_;
};

}  // namespace corvanta

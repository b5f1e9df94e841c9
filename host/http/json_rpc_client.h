// JSON_RPC_Client: JSON-RPC 2.0 requests to one HTTP endpoint ("POST
// /jsonrpc" unless another path is given), over JSON_RESTful_Client: one
// kept-alive libcurl connection with TCP_NODELAY, a connect time-out and a
// whole-exchange time-out.
//
// call() sends {"jsonrpc": "2.0", "method", "params", "id"} and waits for the
// reply. True only for a response to that request: an object with "result"
// and the request's id; result then holds the "result" value. Otherwise
// failure() says what went wrong and result holds:
//   TRANSPORT  no reply (refused, reset, TLS failure, no endpoint): null;
//   TIMEOUT    no complete reply within the time-out: null;
//   RPC_ERROR  the service answered with an error object (HTTP status any,
//              id the request's or null): the error object, also read into
//              error() (code, message);
//   BAD_REPLY  an answer that is not a JSON-RPC reply to this request (not
//              JSON, neither result nor error, another id): null.
// detail() gives the reason in words, http_status() the status of the answer
// (0 without one). Every failure is logged once at error level with the
// method, the endpoint and the reason (unless quiet(), for a caller that
// tells a person itself); params, headers and bodies never reach the log.
//
// Headers set with set_header() go with every request of this client, for
// example an access token.
//
// Not synchronised: one thread uses a client at a time.
#pragma once

#include "host/http/http_message.h"
#include "host/http/json_restful_client.h"
#include "json/value.h"

#include <cstdint>
#include <string>

namespace corvanta {

struct JSON_RPC_Error {
  int code = 0;
  std::string message;
};

class JSON_RPC_Client {
 public:
  enum Failure { NONE = 0, TRANSPORT, TIMEOUT, RPC_ERROR, BAD_REPLY };

  explicit JSON_RPC_Client(std::string path = "/jsonrpc");
  JSON_RPC_Client(const JSON_RPC_Client&) = delete;
  JSON_RPC_Client& operator=(const JSON_RPC_Client&) = delete;

  // Binds the client to an endpoint; false for an empty host or port 0
  // (logged).
  bool reset(const std::string& host, uint16_t port, bool ssl = false);
  const std::string& host() const { return http_.host(); }
  uint16_t port() const { return http_.port(); }

  // Connect and whole-exchange time-outs in milliseconds (0 = no limit;
  // JSON_RESTful_Client's defaults until set). A request is sent once, never
  // retried: a method may not be safe to run twice.
  void timeouts(long connect_ms, long total_ms) { http_.timeouts(connect_ms, total_ms); }
  // A header sent with every request (kept as a secure string, wiped after
  // each exchange); an empty value removes it. False for a name or value
  // the HTTP rules refuse (empty name, CR or LF).
  bool set_header(const std::string& name, const json_spirit::Secure_String& value);
  // "Authorization: Bearer <token>" with every request (the agent's token);
  // an empty token removes it.
  bool bearer_token(const json_spirit::Secure_String& token);
  // quiet(true): failures are not logged (the caller reports them).
  void quiet(bool on) { quiet_ = on; }
  // TLS trust of an https endpoint, as JSON_RESTful_Client's.
  void ca_file(const std::string& path) { http_.ca_file(path); }
  void verify_peer(bool on) { http_.verify_peer(on); }

  // One request with the next id of this client (1, 2, ...), or with id.
  bool call(const std::string& method, const json_spirit::Value& params,
            json_spirit::Value& result);
  bool call(const std::string& method, const json_spirit::Value& params, json_spirit::Value& result,
            int64_t id);

  // Why the last call failed (NONE after a success).
  Failure failure() const { return failure_; }
  const std::string& detail() const { return detail_; }
  const JSON_RPC_Error& error() const { return error_; }
  int http_status() const { return status_; }

  // The request object call() sends.
  static json_spirit::Object request(const std::string& method, const json_spirit::Value& params,
                                     int64_t id);
  // Reads a reply as call() does, for requests that go another way than
  // over HTTP: NONE, RPC_ERROR or BAD_REPLY, with result, error and detail
  // set as after call(). The reply's id is checked against id when given.
  static Failure read_reply(const json_spirit::Value& reply, const json_spirit::Value* id,
                            json_spirit::Value& result, JSON_RPC_Error& error, std::string& detail);

 private:
  bool fail(Failure failure, const std::string& method, std::string detail);

  JSON_RESTful_Client http_;
  const HTTP_Request request_;
  int64_t next_id_ = 1;
  bool quiet_ = false;
  Failure failure_ = NONE;
  std::string detail_;
  JSON_RPC_Error error_;
  int status_ = 0;
};

}  // namespace corvanta

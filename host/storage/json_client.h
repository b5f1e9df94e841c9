// Upstream_JSON_RESTful_Client: the JSON client of the backup storage
// service, on the host's JSON_RESTful_Client (its TLS trust rules, transport
// logging without secrets, wiping of bodies, retries of transport failures).
//
// Every request carries the access key in "X-Access-Key" (kept as a secure
// string; the header line is wiped after each exchange). A request that
// cannot reach the service is retried until the retry time
// (set_max_retry_seconds) is used up; an HTTP error answer is not retried.
// https verifies the service's certificate and host name by default, against
// a CA file (ca_file), CORVANTA_TLS_CA_DIR/<host>.pem, CORVANTA_TLS_CA_FILE
// or the system store, in that order; CORVANTA_TLS_VERIFY=0 skips it with a
// warning.
//
// Thread-safe: calls on one object are serialised (one exchange at a time).
// instance() is the process's client, bound to WebSocket_Options at first
// use.
#pragma once

#include "host/http/json_restful_client.h"
#include "json/value.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace corvanta {

class Upstream_JSON_RESTful_Client {
 public:
  static Upstream_JSON_RESTful_Client& instance();

  Upstream_JSON_RESTful_Client() = default;
  Upstream_JSON_RESTful_Client(const Upstream_JSON_RESTful_Client&) = delete;
  Upstream_JSON_RESTful_Client& operator=(const Upstream_JSON_RESTful_Client&) = delete;

  // Binds to host:port (https when ssl). True when the address is usable.
  bool reset(const std::string& host, uint16_t port, bool ssl);
  // Binds to a base address "http://HOST:PORT" or "https://HOST:PORT"
  // (WebSocket_Options::parse); false with error() for anything else.
  bool reset_url(const std::string& base_url);
  std::string base_url() const;
  void set_access_key(const json_spirit::Secure_String& key);
  // Seconds during which an unreachable service is retried; 0 = one try.
  void set_max_retry_seconds(int seconds);
  // PEM file of the CAs trusted for https ("" = the environment's rules).
  void ca_file(const std::string& path);

  // Each sends the request and, when result is given, parses the answer's
  // JSON body into it (also for error answers that carry one). True only for
  // a 2xx answer with a JSON body (or none); status receives the HTTP status
  // (0 when none came).
  bool get(const std::string& path, const json_spirit::Object& query, json_spirit::Value* result,
           long* status = nullptr);
  bool post(const std::string& path, const json_spirit::Value& body, json_spirit::Value* result,
            long* status = nullptr);
  bool put(const std::string& path, const json_spirit::Value& body, json_spirit::Value* result,
           long* status = nullptr);
  bool del(const std::string& path, json_spirit::Value* result, long* status = nullptr);

  // Text of the last failure: "METHOD PATH: reason" (never a key or a body).
  std::string error() const;

  // Runs fn on the underlying client (bound, carrying the key) while holding
  // this object's lock; returns what fn returns.
  bool with_client(const std::function<bool(JSON_RESTful_Client&)>& fn);

  // One exchange with the storage service through any client bound to it
  // (carrying the key as a default header). On failure, error gets
  // "METHOD PATH: reason", with the service's "error" text for an HTTP error.
  static bool exchange(JSON_RESTful_Client& client, int method, const std::string& path,
                       const json_spirit::Object* query, const json_spirit::Value* body,
                       json_spirit::Value* result, long* status, std::string& error);

  // "k=v&k2=v2" of an object's scalar members, URL-encoded.
  static std::string encode_query(const json_spirit::Object& query);

 private:
  bool request(int method, const std::string& path, const json_spirit::Object* query,
               const json_spirit::Value* body, json_spirit::Value* result, long* status);

  mutable std::mutex mutex_;
  JSON_RESTful_Client client_{true};
  std::string error_;
};

}  // namespace corvanta

// Upstream_JSON_RESTful_Client: a JSON-over-HTTP client of the backup storage
// service. Every request carries the access key in "X-Access-Key"; bodies and
// answers are JSON. A request that cannot reach the service is retried with
// growing pauses until the retry time (set_max_retry_seconds) is used up; an
// HTTP error answer is not retried. One exchange at a time per object (calls
// from several threads are serialised); instance() is the process's client,
// bound to WebSocket_Options at first use.
#pragma once

#include "host/http/tls_trust.h"
#include "json/value.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace corvanta {

class Upstream_JSON_RESTful_Client {
 public:
  static Upstream_JSON_RESTful_Client& instance();

  Upstream_JSON_RESTful_Client();
  ~Upstream_JSON_RESTful_Client();
  Upstream_JSON_RESTful_Client(const Upstream_JSON_RESTful_Client&) = delete;
  Upstream_JSON_RESTful_Client& operator=(const Upstream_JSON_RESTful_Client&) = delete;

  // Binds to host:port (https when ssl). True when the address is usable.
  bool reset(const std::string& host, uint16_t port, bool ssl);
  // Binds to a base address such as "http://127.0.0.1:7781".
  bool reset_url(const std::string& base_url);
  std::string base_url() const;
  void set_access_key(const json_spirit::Secure_String& key);
  // Seconds during which an unreachable service is retried; 0 = one try.
  void set_max_retry_seconds(int seconds);

  // Each sends the request and, when result is given, parses the answer's
  // JSON body into it (also for error answers that carry one). True only for
  // a 2xx answer; status receives the HTTP status (0 when none came).
  bool get(const std::string& path, const json_spirit::Object& query, json_spirit::Value* result,
           long* status = nullptr);
  bool post(const std::string& path, const json_spirit::Value& body, json_spirit::Value* result,
            long* status = nullptr);
  bool put(const std::string& path, const json_spirit::Value& body, json_spirit::Value* result,
           long* status = nullptr);
  bool del(const std::string& path, json_spirit::Value* result, long* status = nullptr);

  // Text of the last failure.
  std::string error() const;

  // "k=v&k2=v2" of an object's scalar members, URL-encoded.
  static std::string encode_query(const json_spirit::Object& query);

 private:
  bool request(const char* method, const std::string& path, const std::string& query,
               const json_spirit::Value* body, json_spirit::Value* result, long* status);

  mutable std::mutex mutex_;
  void* curl_ = nullptr;
  std::string base_url_;
  json_spirit::Secure_String access_key_;
  int max_retry_seconds_ = 0;
  std::string error_;
};

}  // namespace corvanta

/*
 * Keeps one JSON_RESTful_Client for the backup storage service behind a mutex, so configuration,
 * exchanges and error() never overlap. instance() builds the shared client once from
 * WebSocket_Options, and reset or reset_url can rebind it later. get, post, put and del all go
 * through request. request refuses to send while no host is bound, then passes the locked client
 * to the static exchange. exchange turns the outcome into a bool, a status and an error text that
 * stays in error_ until the next failure replaces it.
 */
#include "host/storage/json_client.h"

#include "host/host_port.h"
#include "host/storage/client_io.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"

namespace js = json_spirit;

namespace corvanta {

Upstream_JSON_RESTful_Client& Upstream_JSON_RESTful_Client::instance() {
  // The lambda runs once, under the thread-safe initialisation of a function-local static; the
  // client is never deleted, so it is not destroyed at exit.
  static Upstream_JSON_RESTful_Client* client = [] {
    auto* c = new Upstream_JSON_RESTful_Client();
    WebSocket_Options& ws = WebSocket_Options::instance();
    // A failed reset is ignored here; its reason stays in error_ until a later failure replaces
    // it.
    c->reset(ws.host(), ws.port(), ws.ssl());
    c->set_max_retry_seconds(30);
    return c;
  }();
  return *client;
}

bool Upstream_JSON_RESTful_Client::reset(const std::string& host, uint16_t port, bool ssl) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Refused before client_ is touched, so the previous binding stays in place.
  if (host.empty() || port == 0) {
    error_ = "backup storage service address is not set";
    return false;
  }
  if (!client_.reset(host, port, ssl)) {
    error_ = "cannot bind the backup storage client to " + format_host_port(host, port);
    return false;
  }
  return true;
}

bool Upstream_JSON_RESTful_Client::reset_url(const std::string& base_url) {
  std::string host;
  uint16_t port = 0;
  bool ssl = false;
  std::string why;
  // parse touches only locals, so it runs unlocked. On success reset takes the lock itself; taking
  // it here as well would deadlock on the non-recursive std::mutex.
  if (!WebSocket_Options::parse(base_url, host, port, ssl, &why)) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = "invalid backup storage address " + why;
    return false;
  }
  return reset(host, port, ssl);
}

std::string Upstream_JSON_RESTful_Client::base_url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_.host().empty()) return "";
  return std::string(client_.ssl() ? "https://" : "http://") +
         format_host_port(client_.host(), client_.port());
}

void Upstream_JSON_RESTful_Client::set_access_key(const js::Secure_String& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_.default_header(Client_IO_Base::ACCESS_KEY_HEADER, key);
}

void Upstream_JSON_RESTful_Client::set_max_retry_seconds(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_.retry_time(seconds);
}

void Upstream_JSON_RESTful_Client::ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_.ca_file(path);
}

std::string Upstream_JSON_RESTful_Client::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

bool Upstream_JSON_RESTful_Client::with_client(
    const std::function<bool(JSON_RESTful_Client&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // fn runs with mutex_ held, so it must not call another locking method of this object, and every
  // other request waits until it returns.
  return fn(client_);
}

std::string Upstream_JSON_RESTful_Client::encode_query(const js::Object& query) {
  const int flags = HTTP_String::ENCODE_SLASH | HTTP_String::UPPER_HEX;
  std::string out;
  for (auto& kv : query) {
    std::string v;
    // Only scalars become parameters; null, arrays and objects reach default and are skipped
    // without adding a separator. Reals go through std::to_string, so 1.5 is sent as 1.500000.
    switch (kv.second.type()) {
      case js::str_type:
      case js::secure_str_type:
        v = std::string(kv.second.get_text());
        break;
      case js::int_type:
        v = kv.second.is_uint64() ? std::to_string(kv.second.get_uint64())
                                  : std::to_string(kv.second.get_int64());
        break;
      case js::bool_type:
        v = kv.second.get_bool() ? "true" : "false";
        break;
      case js::real_type:
        v = std::to_string(kv.second.get_real());
        break;
      default:
        continue;
    }
    if (!out.empty()) out += '&';
    out += HTTP_String::encode(kv.first, flags);
    out += '=';
    out += HTTP_String::encode(v, flags);
  }
  return out;
}

bool Upstream_JSON_RESTful_Client::get(const std::string& path, const js::Object& query,
                                       js::Value* result, long* status) {
  return request(HTTP_Request::HTTP_GET, path, &query, nullptr, result, status);
}
bool Upstream_JSON_RESTful_Client::post(const std::string& path, const js::Value& body,
                                        js::Value* result, long* status) {
  return request(HTTP_Request::HTTP_POST, path, nullptr, &body, result, status);
}
bool Upstream_JSON_RESTful_Client::put(const std::string& path, const js::Value& body,
                                       js::Value* result, long* status) {
  return request(HTTP_Request::HTTP_PUT, path, nullptr, &body, result, status);
}
bool Upstream_JSON_RESTful_Client::del(const std::string& path, js::Value* result, long* status) {
  return request(HTTP_Request::HTTP_DELETE, path, nullptr, nullptr, result, status);
}

bool Upstream_JSON_RESTful_Client::request(int method, const std::string& path,
                                           const js::Object* query, const js::Value* body,
                                           js::Value* result, long* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The check and the exchange run under one lock, so both see the same binding; status 0 matches
  // what a transport failure reports.
  if (client_.host().empty()) {
    if (status) *status = 0;
    error_ = "backup storage client is not bound to an address";
    return false;
  }
  return exchange(client_, method, path, query, body, result, status, error_);
}

bool Upstream_JSON_RESTful_Client::exchange(JSON_RESTful_Client& client, int method,
                                            const std::string& path, const js::Object* query,
                                            const js::Value* body, js::Value* result, long* status,
                                            std::string& error) {
  HTTP_Request req(method, path);
  if (query) req.query_string(encode_query(*query));
  HTTP_Response rsp;
  js::Value answer;
  // ok is judged only after the status: status 0 means no answer arrived, and the client's
  // last_error gives the reason.
  bool ok = client.send(method, req, body, rsp, &answer);
  if (status) *status = rsp.status();
  std::string what = std::string(HTTP_Request::method_name(method)) + " " + path + ": ";
  if (rsp.status() == 0) {
    error = what + client.last_error();
    return false;
  }
  // result receives the parsed answer for any status, so error answers with a JSON body reach the
  // caller too.
  if (result) *result = answer;
  if (ok) return true;
  // A 2xx status with ok false failed for a reason other than the status, so the client's own
  // error text explains it.
  if (rsp.status() >= 200 && rsp.status() <= 299) {
    error = what + client.last_error();
    return false;
  }
  // For example "GET /sets: HTTP 404", extended with ": " and the service's text when the body is
  // an object with a string "error" member.
  error = what + "HTTP " + std::to_string(rsp.status());
  if (answer.type() == js::obj_type)
    if (auto* e = js::object_get_str(answer.get_obj(), "error")) error += ": " + *e;
  return false;
}

}  // namespace corvanta

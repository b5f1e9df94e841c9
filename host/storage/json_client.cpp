#include "host/storage/json_client.h"

#include "host/log.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace corvanta {

namespace {

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool transient(CURLcode rc) {
  return rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
         rc == CURLE_GOT_NOTHING || rc == CURLE_OPERATION_TIMEDOUT ||
         rc == CURLE_COULDNT_RESOLVE_HOST;
}

}  // namespace

Upstream_JSON_RESTful_Client& Upstream_JSON_RESTful_Client::instance() {
  static Upstream_JSON_RESTful_Client* client = [] {
    auto* c = new Upstream_JSON_RESTful_Client();
    c->reset_url(WebSocket_Options::instance().base_url());
    c->set_max_retry_seconds(30);
    return c;
  }();
  return *client;
}

Upstream_JSON_RESTful_Client::Upstream_JSON_RESTful_Client() {
  curl_init_once();
  curl_ = curl_easy_init();
}

Upstream_JSON_RESTful_Client::~Upstream_JSON_RESTful_Client() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

bool Upstream_JSON_RESTful_Client::reset(const std::string& host, uint16_t port, bool ssl) {
  if (host.empty() || port == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = "backup storage service address is not set";
    return false;
  }
  return reset_url(std::string(ssl ? "https://" : "http://") + host + ":" + std::to_string(port));
}

bool Upstream_JSON_RESTful_Client::reset_url(const std::string& base_url) {
  std::lock_guard<std::mutex> lock(mutex_);
  base_url_ = base_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  return !base_url_.empty() && curl_ != nullptr;
}

std::string Upstream_JSON_RESTful_Client::base_url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return base_url_;
}

void Upstream_JSON_RESTful_Client::set_access_key(const json_spirit::Secure_String& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  access_key_ = key;
}

void Upstream_JSON_RESTful_Client::set_max_retry_seconds(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_retry_seconds_ = seconds < 0 ? 0 : seconds;
}

std::string Upstream_JSON_RESTful_Client::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

std::string Upstream_JSON_RESTful_Client::encode_query(const json_spirit::Object& query) {
  std::string out;
  for (auto& kv : query) {
    std::string v;
    switch (kv.second.type()) {
      case json_spirit::str_type:
      case json_spirit::secure_str_type:
        v = std::string(kv.second.get_text());
        break;
      case json_spirit::int_type:
        v = kv.second.is_uint64() ? std::to_string(kv.second.get_uint64())
                                  : std::to_string(kv.second.get_int64());
        break;
      case json_spirit::bool_type:
        v = kv.second.get_bool() ? "true" : "false";
        break;
      case json_spirit::real_type:
        v = std::to_string(kv.second.get_real());
        break;
      default:
        continue;
    }
    char* k = curl_easy_escape(nullptr, kv.first.data(), static_cast<int>(kv.first.size()));
    char* e = curl_easy_escape(nullptr, v.data(), static_cast<int>(v.size()));
    if (!out.empty()) out += '&';
    out += k ? k : "";
    out += '=';
    out += e ? e : "";
    curl_free(k);
    curl_free(e);
  }
  return out;
}

bool Upstream_JSON_RESTful_Client::get(const std::string& path, const json_spirit::Object& query,
                                       json_spirit::Value* result, long* status) {
  return request("GET", path, encode_query(query), nullptr, result, status);
}
bool Upstream_JSON_RESTful_Client::post(const std::string& path, const json_spirit::Value& body,
                                        json_spirit::Value* result, long* status) {
  return request("POST", path, "", &body, result, status);
}
bool Upstream_JSON_RESTful_Client::put(const std::string& path, const json_spirit::Value& body,
                                       json_spirit::Value* result, long* status) {
  return request("PUT", path, "", &body, result, status);
}
bool Upstream_JSON_RESTful_Client::del(const std::string& path, json_spirit::Value* result,
                                       long* status) {
  return request("DELETE", path, "", nullptr, result, status);
}

bool Upstream_JSON_RESTful_Client::request(const char* method, const std::string& path,
                                           const std::string& query, const json_spirit::Value* body,
                                           json_spirit::Value* result, long* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status) *status = 0;
  CURL* c = static_cast<CURL*>(curl_);
  if (!c || base_url_.empty()) {
    error_ = "backup storage client is not bound to an address";
    return false;
  }
  std::string url = base_url_ + (path.empty() || path[0] != '/' ? "/" : "") + path;
  if (!query.empty()) url += "?" + query;
  std::string body_text;
  if (body) body_text = json_spirit::write(*body);
  std::string key_header = "X-Access-Key: ";
  key_header.append(access_key_.data(), access_key_.size());

  auto start = std::chrono::steady_clock::now();
  int pause_ms = 200;
  for (;;) {
    std::string answer;
    curl_easy_reset(c);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, key_header.c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    if (std::string(method) == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_text.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      error_ = std::string(method) + " " + path + ": " + curl_easy_strerror(rc);
      auto spent = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - start);
      if (transient(rc) && spent.count() < max_retry_seconds_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        pause_ms = std::min(pause_ms * 2, 5000);
        continue;
      }
      return false;
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (status) *status = code;
    json_spirit::Value parsed;
    bool have_json = !answer.empty() && json_spirit::read(answer, parsed);
    if (result && have_json) *result = parsed;
    if (code < 200 || code > 299) {
      std::string why;
      if (have_json && parsed.type() == json_spirit::obj_type) {
        if (auto* e = json_spirit::object_get_str(parsed.get_obj(), "error")) why = *e;
      }
      error_ = std::string(method) + " " + path + ": HTTP " + std::to_string(code) +
               (why.empty() ? "" : ": " + why);
      return false;
    }
    if (result && !have_json && !answer.empty()) {
      error_ = std::string(method) + " " + path + ": the answer is not JSON";
      return false;
    }
    return true;
  }
}

}  // namespace corvanta

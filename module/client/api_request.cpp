/*
 * Builds one request for the platform HTTP layer: the method and path go straight into the held
 * request, parameters are percent-encoded into a map keyed by encoded name, and the body is kept
 * as a JSON value. request() turns the map into the query string on each call, so parameters added
 * after it only appear on a later call.
 */
#include "module/client/api_request.h"

#include "module/velo/check.h"

namespace cnware {

namespace {
const int QUERY_ENCODING = corvanta::HTTP_String::ENCODE_SLASH | corvanta::HTTP_String::UPPER_HEX;
}

API_Request::API_Request(int method, const std::string& uri) {
  this->method(method);
  this->uri(uri);
}

// An out-of-range number leaves the current method unchanged.
void API_Request::method(int n) {
  if (n >= corvanta::HTTP_Request::HTTP_CONNECT && n <= corvanta::HTTP_Request::HTTP_TRACE)
    req_.method(n);
}

bool API_Request::uri(const char* uri) {
  if (!VELO_CHECK_NOT_EMPTY_STR(uri)) return false;
  req_.path(uri);
  return true;
}

// Both parts are encoded, so duplicates are detected by encoded name.
bool API_Request::add_parameter(const char* name, const char* value) {
  if (!VELO_CHECK_NOT_EMPTY_STR(name) || !VELO_CHECK_NOTNULL(value)) return false;
  params_[corvanta::HTTP_String::encode(name, QUERY_ENCODING)] =
      corvanta::HTTP_String::encode(value, QUERY_ENCODING);
  return true;
}

bool API_Request::add_parameters(const std::map<std::string, std::string>& params) {
  // Pairs added before a refusal stay in the map.
  for (auto& p : params)
    if (!add_parameter(p.first, p.second)) return false;
  return true;
}

bool API_Request::body(const json_spirit::Value& value) {
  if (value.is_null()) return false;
  body_ = value;
  return true;
}

bool API_Request::body(json_spirit::Value&& value) {
  if (value.is_null()) return false;
  body_ = std::move(value);
  return true;
}

// The query string is rebuilt and replaced on every call, for example {a: 1, b: 2} gives
// "a=1&b=2", and an empty map gives "".
corvanta::HTTP_Request& API_Request::request() {
  std::string q;
  for (auto& p : params_) {
    if (!q.empty()) q += '&';
    q += p.first;
    q += '=';
    q += p.second;
  }
  req_.query_string(std::move(q));
  return req_;
}

}  // namespace cnware

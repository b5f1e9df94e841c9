/*
 * Formats and stores the error envelope and routes a response body by status. A 2xx status goes to
 * the virtual parse_result; any other status loads an object body into the error. The logging
 * helpers serve the templates in the header.
 */
#include "module/client/api_response.h"

namespace cnware {

std::string Error::str() const {
  std::string s;
  // Both parts can appear; for example status 404 with code 0 gives only "status: 404, error: E,
  // message: M, path: P.".
  if (status != 0)
    s += "status: " + std::to_string(status) + ", error: " + error + ", message: " + message +
         ", path: " + path + ".";
  if (code != 0)
    s += "code: " + std::to_string(code) + ", message: " + message + ", exception: " + exception;
  return s;
}

bool Error::operator<<(const json_spirit::Object& obj) {
  return CNWARE_LOAD("Failed to load error, details: %s.\n", [&] {
    json_spirit::extract(obj)("status", status)("errorCode", code)("error", error)(
        "message", message)("path", path)("exception", exception);
  });
}

void Error::operator>>(json_spirit::Object& obj) const {
  json_spirit::insert(obj)("status", status)("errorCode", code)("error", error)("message", message)(
      "path", path)("exception", exception);
}

bool API_Response::handle_body(const json_spirit::Value& body) {
  if (rsp_.status() >= 200 && rsp_.status() <= 299) return parse_result(body);
  // A non-object error body leaves err_ as it was.
  if (body.type() != json_spirit::obj_type) return false;
  // Reset first so fields missing from this body don't keep values from an earlier exchange.
  err_ = Error();
  err_ << body.get_obj();
  return true;
}

bool API_Response::parse_result(const json_spirit::Value&) {
  return true;
}

void log_api_response_failure(const char* details) {
  VLOG_ERROR("Failed to load api response, details: %s.\n", details);
}

void log_pageable_failure(const char* details) {
  VLOG_ERROR("Failed to parse pageable response, error: %s.\n", details);
}

}  // namespace cnware

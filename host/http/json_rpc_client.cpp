/*
 * Wraps each JSON-RPC call as one POST through the owned JSON_RESTful_Client and sorts the outcome
 * into one Failure value kept on the client. call() builds the body with request() and posts it.
 * When an HTTP answer came back, it hands the parsed body to read_reply(), which picks between a
 * result, an error object and a malformed answer. fail() stores the failure and its detail, then
 * logs them unless quiet. failure_, detail_, error_ and status_ are reset or overwritten by each
 * call, so the accessors describe the last call.
 */
#include "host/http/json_rpc_client.h"

#include "host/log.h"
#include "json/lookup.h"

#include <cstring>
#include <utility>

namespace corvanta {

using json_spirit::Object;
using json_spirit::Value;

JSON_RPC_Client::JSON_RPC_Client(std::string path)
    : http_(true), request_(HTTP_Request::HTTP_POST, std::move(path)) {
  // The transport logs nothing itself, so each failure is logged once, here, with the JSON-RPC
  // method name.
  http_.quiet(true);
}

bool JSON_RPC_Client::reset(const std::string& host, uint16_t port, bool ssl) {
  return http_.reset(host, port, ssl);
}

bool JSON_RPC_Client::set_header(const std::string& name, const json_spirit::Secure_String& value) {
  // CR or LF would break the header line, and a colon in the name would end the name early.
  auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (name.empty() || bad(name) || bad(value.view()) || name.find(':') != std::string::npos)
    return false;
  http_.default_header(name, value);
  return true;
}

bool JSON_RPC_Client::bearer_token(const json_spirit::Secure_String& token) {
  // An empty token is passed on unchanged, so the header is removed rather than sent as a bare
  // "Bearer ".
  if (token.empty()) return set_header("Authorization", token);
  json_spirit::Secure_String value("Bearer ");
  value.append(token.data(), token.size());
  return set_header("Authorization", value);
}

bool JSON_RPC_Client::call(const std::string& method, const Value& params, Value& result) {
  // Post-increment: the first call sends id 1, the next 2, and the counter moves on even when a
  // call fails.
  return call(method, params, result, next_id_++);
}

Object JSON_RPC_Client::request(const std::string& method, const Value& params, int64_t id) {
  Object req;
  req.set("jsonrpc", "2.0");
  req.set("method", method);
  req.set("params", params);
  req.set("id", id);
  return req;
}

JSON_RPC_Client::Failure JSON_RPC_Client::read_reply(const Value& reply, const Value* id,
                                                     Value& result, JSON_RPC_Error& error,
                                                     std::string& detail) {
  result = Value();
  error = JSON_RPC_Error();
  if (reply.type() != json_spirit::obj_type) {
    detail = reply.is_null() ? "the answer is not JSON" : "the answer is not a JSON object";
    return BAD_REPLY;
  }
  const Object& o = reply.get_obj();
  const Value* rid = json_spirit::object_get_value(o, "id");
  // With no id to check, any reply counts as ours; when an id is given, a reply without an "id"
  // member is never ours.
  bool ours = !id || (rid && *rid == *id);
  if (const Object* err = json_spirit::object_get_object(o, "error")) {
    // Errors about a request the service could not read carry a null (or
    // no) id.
    if (!ours && rid && !rid->is_null()) {
      detail = "the error answers another request";
      return BAD_REPLY;
    }
    json_spirit::object_get(*err, "code", error.code);
    if (!json_spirit::object_get(*err, "message", error.message)) error.message = "unknown error";
    detail = error.message;
    // The whole error object is handed back as result, so callers also see members beyond code and
    // message.
    result = *err;
    return RPC_ERROR;
  }
  const Value* r = json_spirit::object_get_value(o, "result");
  if (!r) {
    detail = "the answer holds neither result nor error";
    return BAD_REPLY;
  }
  // This is checked after the result lookup, so a reply with neither member reports that, not a
  // wrong id.
  if (!ours) {
    detail = "the answer is for another request";
    return BAD_REPLY;
  }
  result = *r;
  detail.clear();
  return NONE;
}

bool JSON_RPC_Client::call(const std::string& method, const Value& params, Value& result,
                           int64_t id) {
  result = Value();
  error_ = JSON_RPC_Error();
  status_ = 0;
  HTTP_Response rsp;
  Value reply;
  // ok is false for a non-2xx status and for a 2xx body that is not JSON; read_reply judges reply
  // in both cases.
  bool ok = http_.post(request_, Value(request(method, params, id)), rsp, &reply);
  status_ = rsp.status();
  if (status_ == 0)  // no answer: the transport says why
    return fail(http_.timed_out() ? TIMEOUT : TRANSPORT, method, http_.last_error());
  Value want(id);
  failure_ = read_reply(reply, &want, result, error_, detail_);
  // A well-formed result under a non-2xx status is refused; e.g. status 500 with a matching result
  // gives BAD_REPLY "a result with HTTP status 500".
  if (failure_ == NONE && !ok) {
    failure_ = BAD_REPLY;
    detail_ = "a result with HTTP status " + std::to_string(status_);
    result = Value();
  } else if (failure_ == BAD_REPLY) {
    detail_ += " (HTTP " + std::to_string(status_) + ")";
  }
  if (failure_ == NONE) return true;
  return fail(failure_, method, detail_);
}

bool JSON_RPC_Client::fail(Failure failure, const std::string& method, std::string detail) {
  failure_ = failure;
  detail_ = std::move(detail);
  // failure_ and detail_ are stored before the quiet check, so a quiet caller can still read them.
  if (quiet_) return false;
  if (failure == RPC_ERROR)
    VLOG_ERROR("JSON-RPC %s failed: %d %s\n", method.c_str(), error_.code, detail_.c_str());
  else
    VLOG_ERROR("Failed to call JSON-RPC %s on %s:%u, details: %s.\n", method.c_str(),
               http_.host().c_str(), static_cast<unsigned>(http_.port()), detail_.c_str());
  return false;
}

}  // namespace corvanta

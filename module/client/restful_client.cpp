/*
 * Sends HTTP requests to one CNware node with session-cookie authentication, on top of a JSON
 * transport. login_i posts the credentials and stores the returned session id. send_request logs
 * in when no session exists, then calls send_request_i, which attaches the cookie.
 * send_http_request dispatches by method, and the parsed body goes to the response. Secrets copied
 * into plain strings, the cookie and the parsed session id, are zeroed once they are no longer
 * needed.
 */
#include "module/client/restful_client.h"

#include "host/log.h"
#include "module/velo/check.h"

#include <cstring>

namespace cnware {

namespace {

using corvanta::HTTP_Request;

// Overwrites a parsed string that held a secret before its storage is freed.
void wipe(std::string& s) {
  // explicit_bzero is not removed as a dead store the way a plain memset before freeing can be;
  // empty strings are skipped.
  if (!s.empty()) explicit_bzero(&s[0], s.size());
}

}  // namespace

bool RESTful_Client::init(const std::string& host, uint16_t port, bool ssl) {
  return client_.reset(host, port, ssl);
}

bool RESTful_Client::login(const std::string& username,
                           const json_spirit::Secure_String& password) {
  // Credentials are stored only after success, so a failed attempt keeps the earlier ones for
  // re-logins.
  bool ok = login_i(username, password);
  if (ok) {
    username_ = username;
    password_ = password;
  }
  return ok;
}

bool RESTful_Client::login_i(const std::string& username,
                             const json_spirit::Secure_String& password) {
  // An empty user or password fails before anything is sent and before the attempt is counted.
  if (!VELO_CHECK_FALSE(username.empty()) || !VELO_CHECK_FALSE(password.empty())) return false;
  // Counted before sending, so failed logins are included too.
  ++login_count_;
  json_spirit::Object body;
  body.set("user", json_spirit::Value(username));
  body.set("pwd", json_spirit::Value(password));
  HTTP_Request req(HTTP_Request::HTTP_POST, "/api/login");
  corvanta::HTTP_Response rsp;
  json_spirit::Value result;
  if (!client_.post(req, json_spirit::Value(std::move(body)), rsp, &result)) {
    // Even a failed answer may carry a session id; it is zeroed in place before result is
    // destroyed.
    if (result.type() == json_spirit::obj_type) {
      if (json_spirit::Value* sid = const_cast<json_spirit::Value*>(
              json_spirit::object_get_value(result.get_obj(), "sessionId")))
        if (sid->type() == json_spirit::str_type) wipe(sid->get_str());
    }
    // Logging happens only when an HTTP status came back; with status 0 this returns false
    // silently.
    if (rsp.status() != 0) {
      Error err;
      if (result.type() == json_spirit::obj_type) err << result.get_obj();
      std::string details = err.str();
      // Without a CNware error in the body, the message falls back to the status, for example
      // "HTTP status 500.".
      if (details.empty()) details = "HTTP status " + std::to_string(rsp.status()) + ".";
      VLOG_ERROR("Failed to login, details: %s\n", details.c_str());
    }
    return false;
  }
  try {
    json_spirit::Object& obj = result.get_obj();
    // A successful answer without a string sessionId throws here; the failure is logged and
    // session_id_ keeps its old value.
    const std::string& sid = json_spirit::object_get_str_or_throw(obj, "sessionId");
    session_id_ = json_spirit::Secure_String(sid);
    // The parsed copy is zeroed once it has been copied into the secure string.
    wipe(const_cast<std::string&>(sid));
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to login, details: %s\n", e.what());
    return false;
  }
  return true;
}

bool RESTful_Client::send_request(API_Request& req, API_Response& rsp) {
  if (!VELO_CHECK_TRUE(req.valid())) return false;
  // No session yet: log in with the stored credentials. If none were stored, login_i rejects the
  // empty values.
  if (session_id_.empty() && !login_i(username_, password_)) return false;
  if (send_request_i(req, rsp)) return true;
  // Only a 401 triggers a re-login; any other failure is returned as is.
  if (rsp.status() != 401) return false;
  // The session expired: one new login and one more try.
  if (!login_i(username_, password_)) return false;
  return send_request_i(req, rsp);
}

bool RESTful_Client::send_request_i(API_Request& req, API_Response& rsp) {
  std::string cookie;
  // 8 is the length of "SESSION=", so both appends fit without reallocating and no unwiped copy of
  // the id is left behind.
  cookie.reserve(8 + session_id_.size());
  cookie.append("SESSION=").append(session_id_.data(), session_id_.size());
  req.add_header(corvanta::HTTP_Message::COOKIE, cookie);
  wipe(cookie);
  // Clears any error from an earlier attempt, so a retry after 401 does not report the previous
  // one.
  rsp.error() = Error();
  json_spirit::Value result;
  // The body is parsed only for responses that ask for it; otherwise no Value is passed.
  bool ok = send_http_request(req, rsp, rsp.recv_body() ? &result : nullptr);
  // The cookie header is removed after each send, so the session id does not linger in the request
  // and a retry adds the current one.
  req.wipe_header("Cookie");
  if (ok) return rsp.recv_body() ? rsp.handle_body(result) : true;
  // The transport fails a completed 2xx exchange only when the body it was
  // asked to parse is not JSON: a success for a response that does not read it.
  if (rsp.status() >= 200 && rsp.status() <= 299 && !rsp.interprets_body()) return true;
  // The body of a failed exchange still goes to the response, so any CNware error in it is
  // recorded.
  rsp.handle_body(result);
  return false;
}

bool RESTful_Client::send_http_request(API_Request& req, API_Response& rsp,
                                       json_spirit::Value* result) {
  HTTP_Request& http = req.request();
  corvanta::HTTP_Response& out = rsp.response();
  switch (req.method()) {
    case HTTP_Request::HTTP_DELETE:
      if (!req.has_body()) return client_.del(http, out, result);
      // A DELETE with a body is sent with chunked encoding.
      http.chunked_transfer_encoding(true);
      return client_.del(http, req.body(), out, result);
    case HTTP_Request::HTTP_GET:
      return client_.get(http, out, result);
    case HTTP_Request::HTTP_PATCH:
    case HTTP_Request::HTTP_POST:
    case HTTP_Request::HTTP_PUT:
      // PATCH, POST and PUT share one call; a null body pointer sends none.
      return client_.send(req.method(), http, req.has_body() ? &req.body() : nullptr, out, result);
    default:
      VLOG_ERROR("Failed to send request, details: method not support.\n");
      return false;
  }
}

}  // namespace cnware

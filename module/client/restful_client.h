// RESTful_Client: one HTTP session with one CNware management node.
//
// login() posts the credentials to "/api/login" and keeps the session id that
// CNware returns; every request then carries it as the cookie "SESSION". A
// request answered 401 logs in again once with the stored credentials and is
// sent once more; there is no other retry. The password and the session id are
// secure strings and are never logged. Used by one thread at a time.
#pragma once

#include "host/http/json_restful_client.h"
#include "json/json_spirit.h"
#include "module/client/api_request.h"
#include "module/client/api_response.h"

#include <cstdint>
#include <string>

namespace cnware {

class RESTful_Client {
 public:
  RESTful_Client() : client_(true) {}
  virtual ~RESTful_Client() = default;
  RESTful_Client(const RESTful_Client&) = delete;
  RESTful_Client& operator=(const RESTful_Client&) = delete;

  // Binds the transport to the endpoint.
  bool init(const std::string& host, uint16_t port, bool ssl);
  // Logs in; on success stores the credentials for later re-logins.
  bool login(const std::string& username, const json_spirit::Secure_String& password);
  // Sends with session handling; true on success. The response holds the
  // status, and the CNware error when the answer was one.
  bool send_request(API_Request& req, API_Response& rsp);

  // The transport, for its TLS and time-out settings.
  corvanta::JSON_RESTful_Client& transport() { return client_; }
  // Number of logins sent (successful or not) since construction.
  uint64_t login_count() const { return login_count_; }

 protected:
  bool login_i(const std::string& username, const json_spirit::Secure_String& password);
  bool send_request_i(API_Request& req, API_Response& rsp);
  bool send_http_request(API_Request& req, API_Response& rsp, json_spirit::Value* result);

  corvanta::JSON_RESTful_Client client_;
  std::string username_;
  json_spirit::Secure_String password_;
  json_spirit::Secure_String session_id_;
  uint64_t login_count_ = 0;
};

}  // namespace cnware

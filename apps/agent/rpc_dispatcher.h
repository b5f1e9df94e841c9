// RPC_Dispatcher: JSON-RPC 2.0 over one HTTP body. Parses the text (single
// request or batch), checks each request, finds the handler of its method
// and waits for the handler's reply on a channel of its own. Errors follow
// JSON-RPC 2.0: -32700 text that is not JSON, -32600 not a request, -32601
// unknown method; handlers answer -32602 and -32603 themselves (a handler
// that fails without answering gets -32603). Handlers are registered before
// serving starts; dispatching is thread-safe. A request without the agent's
// token never reaches the dispatcher: the server answers it with HTTP 401
// and unauthorized_reply() (-32001).
//
// The requester: handle_body() may be told how to see that the client has
// gone (closed its connection). Each request's channel then reports it
// (requester_gone(), so handlers drop the request or stop early), and the
// dispatcher stops waiting for the reply, drops the channel (a request still
// queued for a pool thread finds its weak reference expired) and goes on
// with nothing to answer.
#pragma once

#include "host/framework/json_rpc.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvanta {

// A handler answering on the calling thread from a function.
class Function_Handler : public JSON_RPC_Handler {
 public:
  using Function = std::function<int(JSON_RPC_Channel*, const json_spirit::Object& request)>;
  explicit Function_Handler(Function f) : f_(std::move(f)) {}
  int handle_request(JSON_RPC_Channel* channel, const json_spirit::Object& request) override {
    return f_(channel, request);
  }

 private:
  Function f_;
};

class RPC_Dispatcher {
 public:
  // handler is not owned.
  void add(const std::string& method, JSON_RPC_Handler* handler);
  // A method that is configured but whose service did not load.
  void add_unavailable(const std::string& method, const std::string& reason);
  // A host method answered by a function; the dispatcher owns the handler.
  void add_function(const std::string& method, Function_Handler::Function f);

  // One request object -> its reply (an empty object for a notification).
  json_spirit::Object dispatch(const json_spirit::Object& request);
  // An HTTP body -> the reply text; empty when nothing is to be answered
  // (only notifications). requester_gone (thread-safe, may be empty) tells
  // whether the client has left.
  std::string handle_body(const std::string& body,
                          const std::function<bool()>& requester_gone = {});

  // Whether a body (request or batch) names a method served by a loaded
  // module service rather than by the host; false for what is not JSON.
  bool names_module_method(const std::string& body) const;

  void reply_limit(std::chrono::milliseconds limit) { reply_limit_ = limit; }
  std::vector<std::string> methods() const;

 private:
  json_spirit::Object dispatch_value(const json_spirit::Value& request, bool& notification,
                                     const std::function<bool()>& requester_gone);

  std::map<std::string, JSON_RPC_Handler*> handlers_;
  std::map<std::string, std::string> unavailable_;
  std::vector<std::unique_ptr<Function_Handler>> owned_;
  std::chrono::milliseconds reply_limit_{std::chrono::minutes(10)};
};

// The error code of a request refused for want of the agent's token.
constexpr int JSON_RPC_UNAUTHORIZED = -32001;
// The body of that refusal: a JSON-RPC error with a null id (the request is
// not read).
std::string unauthorized_reply();

// Answers -32602 with "Invalid params: <text>" (for host methods).
int reply_invalid_params(JSON_RPC_Channel* channel, const json_spirit::Object& request,
                         const std::string& text);

}  // namespace corvanta

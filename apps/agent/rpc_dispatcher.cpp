/*
 * Routes JSON-RPC requests by method name to registered handlers and turns an HTTP body into reply
 * text. handle_body parses the body and sends each request, or each member of a batch, through
 * dispatch_value, then writes the replies and leaves notifications out. dispatch_value checks the
 * request and looks the method up in handlers_, falling back to unavailable_ for a reason. It then
 * runs the handler on a fresh channel and waits up to reply_limit_ for the answer. Handlers made
 * by add_function are kept in owned_, which names_module_method also uses to tell host functions
 * apart.
 */
#include "apps/agent/rpc_dispatcher.h"

#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

void RPC_Dispatcher::add(const std::string& method, JSON_RPC_Handler* handler) {
  handlers_[method] = handler;
  unavailable_.erase(method);
}

// Erasing the handler makes dispatch_value fall through to unavailable_, so a request for this
// method gets -32601 with the reason appended.
void RPC_Dispatcher::add_unavailable(const std::string& method, const std::string& reason) {
  handlers_.erase(method);
  unavailable_[method] = reason;
}

void RPC_Dispatcher::add_function(const std::string& method, Function_Handler::Function f) {
  // Each handler has its own unique_ptr, so the raw pointer stored in handlers_ stays valid when
  // owned_ grows.
  owned_.push_back(std::make_unique<Function_Handler>(std::move(f)));
  add(method, owned_.back().get());
}

std::vector<std::string> RPC_Dispatcher::methods() const {
  std::vector<std::string> out;
  for (auto& h : handlers_) out.push_back(h.first);
  return out;
}

bool RPC_Dispatcher::names_module_method(const std::string& body) const {
  Value v;
  if (!json_spirit::read(body, v, nullptr, json_spirit::MAX_INPUT_DEPTH)) return false;
  // A request counts only when it is an object whose method has a handler that is not found in
  // owned_. Comparing pointers is what separates host functions from module handlers.
  auto module_method = [this](const Value& request) {
    if (request.type() != json_spirit::obj_type) return false;
    const std::string* method = json_spirit::object_get_str(request.get_obj(), "method");
    if (!method) return false;
    auto it = handlers_.find(*method);
    if (it == handlers_.end()) return false;
    for (auto& f : owned_)
      if (f.get() == it->second) return false;
    return true;
  };
  // A single request decides alone. In a batch, one module method is enough: a host call plus a
  // module call yields true.
  if (v.type() != json_spirit::array_type) return module_method(v);
  for (auto& r : v.get_array())
    if (module_method(r)) return true;
  return false;
}

int reply_invalid_params(JSON_RPC_Channel* channel, const Object& request,
                         const std::string& text) {
  std::string message = "Invalid params: " + text;
  return channel->send_error(JSON_RPC_INVALID_PARAMS, json_rpc_id(request), message.c_str(),
                             nullptr);
}

std::string unauthorized_reply() {
  return json_spirit::write(Value(json_rpc_error_object(
      JSON_RPC_UNAUTHORIZED, Value::null,
      "Unauthorized: every request must carry the agent's token (Authorization: Bearer ...)",
      nullptr)));
}

Object RPC_Dispatcher::dispatch(const Object& request) {
  bool notification = false;
  // No requester_gone is passed, and the notification flag is discarded, so the caller gets
  // whatever object dispatch_value builds.
  return dispatch_value(Value(request), notification, {});
}

Object RPC_Dispatcher::dispatch_value(const Value& value, bool& notification,
                                      const std::function<bool()>& requester_gone) {
  notification = false;
  const Object* request = nullptr;
  const std::string* method = nullptr;
  Value reply_id;
  if (!check_json_rpc_request(value, request, method, reply_id))
    return json_rpc_error_object(JSON_RPC_INVALID_REQUEST, reply_id, "Invalid Request", nullptr);
  const Object& req = *request;
  // A request without an id member is a notification. Error replies are still built for it, but
  // handle_body drops them.
  notification = !json_spirit::object_get_value(req, "id");

  auto it = handlers_.find(*method);
  if (it == handlers_.end()) {
    auto u = unavailable_.find(*method);
    std::string message = "Method not found";
    if (u != unavailable_.end()) message += ": " + u->second;
    return json_rpc_error_object(JSON_RPC_METHOD_NOT_FOUND, reply_id, message.c_str(), nullptr);
  }
  auto channel = requester_gone ? std::make_shared<Sync_JSON_RPC_Channel>(requester_gone)
                                : std::make_shared<Sync_JSON_RPC_Channel>();
  auto object = std::make_shared<const Object>(req);
  int rc = -1;
  // Only std::exception is caught and logged. rc then stays -1, which counts as a failure below.
  try {
    rc = it->second->handle(channel, object);
  } catch (const std::exception& e) {
    VLOG_ERROR("JSON-RPC %s failed: %s\n", method->c_str(), e.what());
  }
  Object reply;
  // A failing handler that already replied keeps its reply; only a failure with nothing sent
  // becomes -32603.
  if (rc != 0 && !channel->replied())
    return json_rpc_error_object(JSON_RPC_INTERNAL_ERROR, reply_id, "Internal error", nullptr);
  // Waits at most reply_limit_, which is ten minutes unless reply_limit() set another value. On
  // timeout the channel is abandoned first, and the message tells a departed requester from a slow
  // handler.
  if (!channel->wait(reply, reply_limit_)) {
    channel->abandon();
    if (requester_gone && requester_gone()) {
      VLOG_WARNING("JSON-RPC %s: the requester has gone, its reply is dropped\n", method->c_str());
      return json_rpc_error_object(JSON_RPC_INTERNAL_ERROR, reply_id,
                                   "Internal error: the requester has gone", nullptr);
    }
    VLOG_ERROR("JSON-RPC %s got no reply in time\n", method->c_str());
    return json_rpc_error_object(JSON_RPC_INTERNAL_ERROR, reply_id,
                                 "Internal error: no reply in time", nullptr);
  }
  return reply;
}

namespace {

// The text of a reply. A reply that cannot be written (nested deeper than
// the writer's limit) becomes an internal error rather than an empty answer.
std::string reply_text(Value reply) {
  std::string text;
  if (json_spirit::write(reply, text)) return text;
  VLOG_ERROR("A JSON-RPC reply nests deeper than %d levels and was not sent\n",
             json_spirit::MAX_DEPTH);
  // The fallback keeps the reply's id only when its depth is zero, so the error object cannot hit
  // the same limit; otherwise the id is null.
  const Value* id = reply.type() == json_spirit::obj_type
                        ? json_spirit::object_get_value(reply.get_obj(), "id")
                        : nullptr;
  const std::string message = "Internal error: the reply nests deeper than " +
                              std::to_string(json_spirit::MAX_DEPTH) + " levels";
  Value error(json_rpc_error_object(JSON_RPC_INTERNAL_ERROR,
                                    id && json_spirit::depth(*id) == 0 ? *id : Value::null,
                                    message.c_str(), nullptr));
  return json_spirit::write(error);
}

}  // namespace

std::string RPC_Dispatcher::handle_body(const std::string& body,
                                        const std::function<bool()>& requester_gone) {
  Value v;
  std::string why;
  if (!json_spirit::read(body, v, &why, json_spirit::MAX_INPUT_DEPTH))
    return reply_text(Value(json_rpc_error_object(JSON_RPC_PARSE_ERROR, Value::null,
                                                  ("Parse error: " + why).c_str(), nullptr)));
  if (v.type() == json_spirit::array_type) {
    const Array& batch = v.get_array();
    // An empty batch gets a single -32600 error object, not an empty array.
    if (batch.empty())
      return reply_text(Value(json_rpc_error_object(JSON_RPC_INVALID_REQUEST, Value::null,
                                                    "Invalid Request", nullptr)));
    Array replies;
    for (auto& r : batch) {
      bool notification = false;
      Object reply = dispatch_value(r, notification, requester_gone);
      // Notifications inside a batch get no entry. When every member is one, the body is answered
      // with an empty string.
      if (!notification) replies.push_back(std::move(reply));
    }
    return replies.empty() ? std::string() : reply_text(Value(std::move(replies)));
  }
  bool notification = false;
  Object reply = dispatch_value(v, notification, requester_gone);
  return notification ? std::string() : reply_text(Value(std::move(reply)));
}

}  // namespace corvanta

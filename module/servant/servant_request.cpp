/*
 * Holds the request steps shared by the servant handlers. take_servant_request() checks that the
 * requester is still there and that the message is a JSON-RPC request, then extracts the param and
 * entry objects. A handler then either refuses with refuse_servant_request() or runs its work
 * inside answer_servant_request(), which sends the filled response. Servant_Request holds pointers
 * into object, so object must outlive it.
 */
#include "module/servant/servant_request.h"

#include "host/log.h"
#include "json/lookup.h"

#include <memory>
#include <new>

namespace cnware {

bool take_servant_request(const corvanta::JSON_RPC_Channel_Weak& weak,
                          const json_spirit::Object& object, Servant_Request& request,
                          int& status) {
  // Dropped requests report -1; only a refusal sets status, to the send's return value.
  status = -1;
  request.channel = corvanta::lock_requester(weak);
  if (!request.channel) {
    VLOG_ERROR("Abort handling JSON-RPC request, requester has gone.\n");
    return false;
  }
  const json_spirit::Object* body = nullptr;
  const std::string* method = nullptr;
  // A request without an "id" counts as malformed and is dropped, not answered.
  if (!corvanta::check_json_rpc_request(json_spirit::Value(object), body, method, request.id) ||
      !json_spirit::object_get_value(object, "id")) {
    VLOG_EMERGENCY("Unexpected error in %N:%l, obj is not JSON-RPC request!\n");
    return false;
  }
  auto refuse = [&](const char* message) {
    status = request.channel->send_error(corvanta::JSON_RPC_INVALID_PARAMS, request.id, message,
                                         nullptr);
    return false;
  };
  const json_spirit::Object* params = json_spirit::object_get_object(object, "params");
  if (!params) return refuse("Invalid params: params type must be object.");
  request.param = json_spirit::object_get_object(*params, "param");
  if (!request.param) return refuse("Invalid params: 'param' is expected as object in params.");
  request.entry = json_spirit::object_get_object(*params, "entry");
  if (!request.entry) return refuse("Invalid params: 'entry' is expected as object in params.");
  return true;
}

int refuse_servant_request(const Servant_Request& request) {
  return request.channel->send_error(corvanta::JSON_RPC_INVALID_PARAMS, request.id, "", nullptr);
}

int answer_servant_request(const Servant_Request& request, const json_spirit::Object& object,
                           const std::function<void(json_spirit::Value& result)>& run) {
  // Allocated with nothrow so that running out of memory becomes a -32603 answer instead of an
  // exception.
  std::unique_ptr<corvanta::JSON_RPC_Response> response(new (std::nothrow)
                                                            corvanta::JSON_RPC_Response(object));
  if (!response)
    return request.channel->send_error(corvanta::JSON_RPC_INTERNAL_ERROR, request.id,
                                       "Internal error, out of memory.", nullptr);
  run(response->result());
  return request.channel->send(*response);
}

}  // namespace cnware

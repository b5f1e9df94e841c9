#include "module/servant/restore_handler.h"

#include "host/log.h"
#include "json/lookup.h"
#include "module/job/params.h"
#include "module/job/restore_entry.h"
#include "module/servant/vm_restore.h"

#include <memory>
#include <new>

namespace cnware {

int Restore_Handler::handle_object(const corvanta::JSON_RPC_Channel_Weak& weak,
                                   const json_spirit::Object& object) {
  corvanta::JSON_RPC_Channel_Ptr channel = corvanta::lock_requester(weak);
  if (!channel) {
    VLOG_ERROR("Abort handling JSON-RPC request, requester has gone.\n");
    return -1;
  }
  const json_spirit::Object* request = nullptr;
  const std::string* method = nullptr;
  json_spirit::Value id;
  if (!corvanta::check_json_rpc_request(json_spirit::Value(object), request, method, id) ||
      !json_spirit::object_get_value(object, "id")) {
    VLOG_EMERGENCY("Unexpected error in %N:%l, obj is not JSON-RPC request!\n");
    return -1;
  }
  const json_spirit::Object* params = json_spirit::object_get_object(object, "params");
  if (!params)
    return channel->send_error(corvanta::JSON_RPC_INVALID_PARAMS, id,
                               "Invalid params: params type must be object.", nullptr);
  const json_spirit::Object* param = json_spirit::object_get_object(*params, "param");
  if (!param)
    return channel->send_error(corvanta::JSON_RPC_INVALID_PARAMS, id,
                               "Invalid params: 'param' is expected as object in params.", nullptr);
  const json_spirit::Object* entry = json_spirit::object_get_object(*params, "entry");
  if (!entry)
    return channel->send_error(corvanta::JSON_RPC_INVALID_PARAMS, id,
                               "Invalid params: 'entry' is expected as object in params.", nullptr);
  Restore_Params restore_params;
  Restore_Entry restore_entry;
  if (!(restore_params << json_spirit::Value(*param)) || !(restore_entry << *entry))
    return channel->send_error(corvanta::JSON_RPC_INVALID_PARAMS, id, "", nullptr);
  std::unique_ptr<corvanta::JSON_RPC_Response> response(new (std::nothrow)
                                                            corvanta::JSON_RPC_Response(object));
  if (!response)
    return channel->send_error(corvanta::JSON_RPC_INTERNAL_ERROR, id,
                               "Internal error, out of memory.", nullptr);
  {
    // Destroyed, its clean-up done, before the answer goes out.
    VM_Restore restore(restore_params, restore_entry);
    restore.restore(response->result());
  }
  return channel->send(*response);
}

}  // namespace cnware

/*
 * Serves a restore request. It takes and checks the request, loads its parameters and entry, and
 * runs one machine restore whose result object becomes the answer.
 */
#include "module/servant/restore_handler.h"

#include "json/lookup.h"
#include "module/job/params.h"
#include "module/job/restore_entry.h"
#include "module/servant/servant_request.h"
#include "module/servant/vm_restore.h"

namespace cnware {

int Restore_Handler::handle_object(const corvanta::JSON_RPC_Channel_Weak& weak,
                                   const json_spirit::Object& object) {
  Servant_Request request;
  int status = -1;
  if (!take_servant_request(weak, object, request, status)) return status;
  Restore_Params restore_params;
  Restore_Entry restore_entry;
  // If either part fails to load, the request is answered with -32602 and no restore is run.
  if (!(restore_params << json_spirit::Value(*request.param)) || !(restore_entry << *request.entry))
    return refuse_servant_request(request);
  // The restore is destroyed, its clean-up done, before the answer goes out.
  return answer_servant_request(request, object, [&](json_spirit::Value& result) {
    VM_Restore restore(restore_params, restore_entry);
    restore.restore(result);
  });
}

}  // namespace cnware

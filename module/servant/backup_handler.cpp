/*
 * Handles one backup request. It takes the request off the channel, parses the backup parameters
 * and the machine id, and runs the backup inside the answer callback, so the result object it
 * fills is what is sent back.
 */
#include "module/servant/backup_handler.h"

#include "json/lookup.h"
#include "module/job/params.h"
#include "module/servant/servant_request.h"
#include "module/servant/vm_backup.h"

namespace cnware {

int Backup_Handler::handle_object(const corvanta::JSON_RPC_Channel_Weak& weak,
                                  const json_spirit::Object& object) {
  Servant_Request request;
  int status = -1;
  if (!take_servant_request(weak, object, request, status)) return status;
  Backup_Params backup_params;
  const std::string* vm_id = json_spirit::object_get_str(*request.entry, "id");
  // A parameter parse failure and a missing "id" string are refused alike.
  if (!(backup_params << json_spirit::Value(*request.param)) || !vm_id)
    return refuse_servant_request(request);
  // The backup is destroyed, with the rest of its clean-up, before the
  // answer goes out.
  return answer_servant_request(request, object, [&](json_spirit::Value& result) {
    VM_Backup backup(backup_params, *vm_id);
    backup.backup(result);
  });
}

}  // namespace cnware

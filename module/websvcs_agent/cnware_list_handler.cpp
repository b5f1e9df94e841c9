/*
 * Answers the console's inventory and search requests for one CNware platform. handle_request
 * checks the params, gets the platform's login by uuid and logs in through an API_Service made for
 * that request. It then has a Lister fill the response's result. Each failed step ends with one
 * error reply whose send status is returned. init and fini open and close the Mount_Limit_Manager
 * instance around the handler's life.
 */
#include "module/websvcs_agent/cnware_list_handler.h"

#include "json/lookup.h"
#include "module/client/api_service.h"
#include "module/common/lister.h"
#include "module/common/utils.h"
#include "module/job/mount_limit_manager.h"
#include "module/velo/check.h"
#include "module/websvcs_agent/reply.h"

#include <memory>
#include <new>
#include <string>

namespace cnware {

using corvanta::JSON_RPC_Channel;
using corvanta::JSON_RPC_INTERNAL_ERROR;
using corvanta::JSON_RPC_INVALID_PARAMS;
using json_spirit::Object;

int JSON_RPC_CNware_List_Handler::init(int argc, ACE_TCHAR* argv[]) {
  // Reads the mount limit from the service arguments; init returns 0 whatever happens here.
  configure_mount_limit(argc, argv);
  return 0;
}

int JSON_RPC_CNware_List_Handler::fini() {
  Mount_Limit_Manager::close_instance();
  return 0;
}

int JSON_RPC_CNware_List_Handler::handle_request(JSON_RPC_Channel* channel, const Object& request) {
  if (!VELO_CHECK_NOTNULL(channel)) return -1;
  // Both helpers send one JSON-RPC error reply and return its send status, so a failed step ends
  // the request with a single reply.
  auto invalid = [&](const char* message) {
    return reply_error(channel, request, JSON_RPC_INVALID_PARAMS, message);
  };
  auto internal = [&](const char* message) {
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR, message);
  };

  const Object* params = json_spirit::object_get_object(request, "params");
  if (!params) return invalid("Invalid params: params type must be object.");
  const std::string* uuid = json_spirit::object_get_str(*params, "uuid");
  if (!uuid) return invalid("Invalid params: 'uuid' is expected as string in params.");
  const std::string* subtype = json_spirit::object_get_str(*params, "subtype");
  if (!subtype) return invalid("Invalid params: 'subtype' is expected as string in params.");

  Login_Info login;
  // The uuid names a stored platform whose connection details fill login.
  if (!get_login_info(*uuid, login)) return internal("Internal error: failed to get login info.");
  API_Service service;
  if (!service.init(login)) return internal("Internal error: failed to init service.");
  // Allocated without throwing, so running out of memory becomes an internal-error reply; the
  // unique_ptr frees it on every early return below.
  std::unique_ptr<corvanta::JSON_RPC_Response> response(new (std::nothrow)
                                                            corvanta::JSON_RPC_Response(request));
  if (!response) return internal("Internal error, out of memory.");

  const std::string* view = json_spirit::object_get_str(*params, "view");
  if (!view) return invalid("Invalid params: 'view' is expected as string in params.");
  const std::string* moid = json_spirit::object_get_str(*params, "moid");
  if (!moid) return invalid("Invalid params: 'moid' is expected as string in params.");

  Lister lister(service);
  // subtype picks the call and the extra params it needs: inventory needs type; search needs
  // search_type and name. Any other value is invalid params.
  if (*subtype == SUBTYPE_INVENTORY) {
    const std::string* type = json_spirit::object_get_str(*params, "type");
    if (!type) return invalid("Invalid params: 'type' is expected as string in params.");
    // The Lister writes its item array straight into the response's result.
    if (!lister.list(*view, *type, *moid, response->result()))
      return internal("Internal error: failed to list items.");
  } else if (*subtype == SUBTYPE_SEARCH) {
    const std::string* search_type = json_spirit::object_get_str(*params, "search_type");
    if (!search_type)
      return invalid("Invalid params: 'search_type' is expected as string in params.");
    const std::string* name = json_spirit::object_get_str(*params, "name");
    if (!name) return invalid("Invalid params: 'name' is expected as string in params.");
    if (!lister.search(*view, *search_type, *moid, *name, response->result()))
      return internal("Internal error: failed to search items.");
  } else {
    return invalid("Invalid params: 'subtype' is invalid.");
  }
  // Returns the channel's send status for the successful reply.
  return channel->send(*response);
}

}  // namespace cnware

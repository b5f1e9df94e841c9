/*
 * Tests CNware credentials sent by the console. handle_request only checks that params is an
 * object. test_user_login then runs its steps in order: parse the login, decrypt the password with
 * the agent's RSA private key, log in, fetch the user and its role, require the admin role, read
 * the version, and reply. Any step that fails sends one internal-error reply naming that step.
 */
#include "module/websvcs_agent/cnware_login_handler.h"

#include "host/framework/host_manager.h"
#include "host/framework/rsa.h"
#include "host/log.h"
#include "host/loose_version.h"
#include "json/lookup.h"
#include "module/client/api_service.h"
#include "module/client/dto/identity.h"
#include "module/common/login_info.h"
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

int JSON_RPC_CNware_Login_Handler::handle_request(JSON_RPC_Channel* channel,
                                                  const Object& request) {
  if (!VELO_CHECK_NOTNULL(channel)) return -1;
  const Object* params = json_spirit::object_get_object(request, "params");
  if (!params) return reply_error(channel, request, JSON_RPC_INVALID_PARAMS, "Invalid params");
  return test_user_login(channel, request, *params);
}

int JSON_RPC_CNware_Login_Handler::test_user_login(JSON_RPC_Channel* channel, const Object& request,
                                                   const Object& params) {
  Login_Info login;
  // Fills the connection fields; at this point the password still holds the encrypted text.
  if (!(login << params))
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR,
                       "Failed to parse and decrypt login info.");

  {
    // The private key copy and the decoder live only in this block, which ends before any network
    // step.
    json_spirit::Secure_String key = corvanta::Host_Manager::instance()->rsa_prvkey();
    corvanta::RSA_Decoder decoder(login.password.data(), login.password.size(), key.data(),
                                  key.size(), true, 1);
    // A decoder that could not decrypt tests false, and the request ends before any login.
    if (!decoder)
      return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR,
                         "Failed to decrypt the password.");
    // Replaces the encrypted text with the plain password, decoder.length() bytes long.
    login.password = json_spirit::Secure_String(decoder.get(), decoder.length());
  }

  API_Service service;
  if (!service.init(login))
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR, "Failed to login CNware.");

  User user;
  // The user is found by the login name; its role_id then leads to the role.
  if (!service.query_login_user(login.username, user))
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR, "Failed to query user.");

  Role role;
  if (!service.query_role(user.role_id, role))
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR, "Failed to query role.");

  // Only a role whose type code equals ADMIN_ROLE passes. Any other role is refused with an
  // internal error, not invalid params.
  if (role.role_type_code != ADMIN_ROLE) {
    std::string message = "User " + login.username + " is not system manager.";
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR, message.c_str());
  }

  corvanta::Loose_Version version;
  if (!service.get_version(version))
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR, "Failed to get version.");

  std::unique_ptr<corvanta::JSON_RPC_Response> response(new (std::nothrow)
                                                            corvanta::JSON_RPC_Response(request));
  if (!response)
    return reply_error(channel, request, JSON_RPC_INTERNAL_ERROR, "Internal error, out of memory.");
  // The success result is code 0, SUCCESS_MESSAGE and the version's string form.
  Object result;
  result.set("code", 0);
  result.set("message", SUCCESS_MESSAGE);
  result.set("version", version.str());
  response->result() = json_spirit::Value(std::move(result));
  return channel->send(*response);
}

}  // namespace cnware

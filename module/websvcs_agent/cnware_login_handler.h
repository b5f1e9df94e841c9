// JSON_RPC_CNware_Login_Handler: tests CNware credentials. The request's
// params hold a platform's connection with the password encrypted for the
// agent's key; the handler decrypts it, logs in, checks that the user holds
// the "SYSTEM_MANAGER" role and answers {"code": 0, "message", "version"},
// or a JSON-RPC error naming the step that failed. Keeps no state, so any
// number of requests may run at once on the JSON-RPC pool threads.
#pragma once

#include "host/framework/json_rpc.h"

namespace cnware {

class JSON_RPC_CNware_Login_Handler : public corvanta::JSON_RPC_Thread_Pool_Handler_Impl {
 public:
  static constexpr const char* SUCCESS_MESSAGE = "Success to login CNware";
  static constexpr const char* ADMIN_ROLE = "SYSTEM_MANAGER";

  JSON_RPC_CNware_Login_Handler() : JSON_RPC_Thread_Pool_Handler_Impl(RAW) {}
  ~JSON_RPC_CNware_Login_Handler() override = default;

  // The send status of the one reply (0 sent, negative on failure); -1
  // without a channel.
  int handle_request(corvanta::JSON_RPC_Channel* channel,
                     const json_spirit::Object& request) override;

 private:
  int test_user_login(corvanta::JSON_RPC_Channel* channel, const json_spirit::Object& request,
                      const json_spirit::Object& params);
};

}  // namespace cnware

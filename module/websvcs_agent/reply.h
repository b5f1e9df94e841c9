// Error replies of the module's JSON-RPC handlers: the request's id, the
// code, the message and a null "data".
#pragma once

#include "host/framework/json_rpc.h"

namespace cnware {

inline int reply_error(corvanta::JSON_RPC_Channel* channel, const json_spirit::Object& request,
                       int code, const char* message) {
  static const json_spirit::Value NULL_DATA;
  return channel->send_error(code, corvanta::json_rpc_id(request), message, &NULL_DATA);
}

}  // namespace cnware

// Restore_Handler: the servant's handler of "cnware.servant.restore". It
// checks the request {"param": servant restore parameters, "entry": restore
// entry}, runs one machine restore to its end and answers with the
// machine's result object (success or failure is its "code"); malformed
// requests get -32602 and touch no machine. Keeps no state between
// requests, so concurrent requests are safe.
#pragma once

#include "host/framework/json_rpc.h"

namespace cnware {

class Restore_Handler : public corvanta::JSON_RPC_Handler {
 public:
  int handle_object(const corvanta::JSON_RPC_Channel_Weak& channel,
                    const json_spirit::Object& object) override;
};

}  // namespace cnware

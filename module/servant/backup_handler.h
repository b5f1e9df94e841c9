// Backup_Handler: the servant's handler of "cnware.servant.backup". It checks
// the request {"param": servant backup parameters, "entry": {"id", ...}},
// runs one machine backup to its end and answers with the machine's result
// object (success or failure is its "code"); malformed requests get -32602.
// Keeps no state between requests, so concurrent requests are safe.
#pragma once

#include "host/framework/json_rpc.h"

namespace cnware {

class Backup_Handler : public corvanta::JSON_RPC_Handler {
 public:
  int handle_object(const corvanta::JSON_RPC_Channel_Weak& channel,
                    const json_spirit::Object& object) override;
};

}  // namespace cnware

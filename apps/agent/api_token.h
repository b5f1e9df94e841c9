// The agent's API token: the local secret every request to the agent's HTTP
// endpoint carries (see host/framework/global_json_rpc.h). Made at the first
// start from AGENT_TOKEN_BYTES bytes of the kernel's random source, written
// durably as hex with mode 0600, and kept across restarts. Not synchronised.
#pragma once

#include "json/value.h"

#include <string>

namespace corvanta {

// The token of path, made when the file does not exist. A file readable by
// others is made 0600 (logged); a file that holds no token is an error (it is
// never replaced: clients may be set up with it). False with error set.
bool ensure_api_token(const std::string& path, json_spirit::Secure_String& token,
                      std::string& error);

}  // namespace corvanta

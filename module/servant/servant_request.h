// The request of a servant task handler: {"param": servant parameters,
// "entry": the machine's entry}. The checks and answers that the backup and
// restore handlers share; stateless, safe from any thread.
#pragma once

#include "host/framework/json_rpc.h"
#include "json/value.h"

#include <functional>

namespace cnware {

struct Servant_Request {
  corvanta::JSON_RPC_Channel_Ptr channel;
  json_spirit::Value id;
  const json_spirit::Object* param = nullptr;
  const json_spirit::Object* entry = nullptr;
};

// Checks that the requester is still there and that object is a request
// whose "params" hold the objects "param" and "entry". False when it is
// not: the request was dropped (status -1, logged) or answered with -32602
// (status: the send's).
bool take_servant_request(const corvanta::JSON_RPC_Channel_Weak& weak,
                          const json_spirit::Object& object, Servant_Request& request, int& status);

// Answers -32602 without a message: the parameters or the entry did not load.
int refuse_servant_request(const Servant_Request& request);

// Answers the request with the result that run fills (-32603 when no
// response can be made); the status of the send.
int answer_servant_request(const Servant_Request& request, const json_spirit::Object& object,
                           const std::function<void(json_spirit::Value& result)>& run);

}  // namespace cnware

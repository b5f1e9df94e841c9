// global_json_rpc: one synchronous JSON-RPC request to the host's own service
// (the agent's HTTP endpoint "POST /jsonrpc").
//
// The address is the one set with set_global_json_rpc_address() (the agent
// sets its own), else CORVANTA_AGENT_ADDRESS ("host:port"), else
// 127.0.0.1:7780. Requests go over JSON_RPC_Client with the agent's token
// (below), read from agent_token_path() when a thread's client is made and
// read again after the agent refused it. Thread-safe; each thread keeps one
// keep-alive connection.
//
// The agent's token: every request to the agent's HTTP endpoint carries
// "Authorization: Bearer <token>", a secret of AGENT_TOKEN_BYTES random bytes
// written as hex by the agent at its first start into agent_token_path() (mode
// 0600 in the keys directory, 0700): who can read that file may call the
// agent.
#pragma once

#include "json/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvanta {

void set_global_json_rpc_address(const std::string& host, int port);
// In the agent itself requests go straight to its dispatcher instead of over
// HTTP (no HTTP worker is tied up waiting for another). The dispatcher takes
// a request object and returns the reply object.
using Local_JSON_RPC_Dispatcher =
    std::function<json_spirit::Object(const json_spirit::Object& request)>;
void set_global_json_rpc_dispatcher(Local_JSON_RPC_Dispatcher dispatcher);

// "host:port" in use.
std::string global_json_rpc_address();

// Sends {"jsonrpc": "2.0", "method", "params", "id"} (id -1 picks a fresh
// one) and waits up to timeout_ms (-1: 120 s, 0: no limit). True when the
// reply is a response: result holds its "result" and kind (when given) is 3.
// On an error reply result holds the "error" object and kind is 4; the
// failure is logged with the error's code and message. A transport failure,
// a time-out or an answer that is not a reply to this request is logged and
// returns false with result null.
bool global_json_rpc(const char* method, const json_spirit::Value& params, int timeout_ms,
                     json_spirit::Value& result, int* kind, int64_t id);

constexpr size_t AGENT_TOKEN_BYTES = 32;
// "<state dir>/keys/api.token" (under CORVANTA_ROOT when set).
std::string agent_token_path();
// True for the text of a token: 2 * AGENT_TOKEN_BYTES lower-case hex digits.
bool is_agent_token(std::string_view text);
// Reads the token of path (a final newline is ignored). False with error set
// to a sentence naming the file and, for the usual causes, what to do: not
// readable, missing, or not holding a token. Never logs.
bool read_agent_token(const std::string& path, json_spirit::Secure_String& token,
                      std::string& error);

}  // namespace corvanta

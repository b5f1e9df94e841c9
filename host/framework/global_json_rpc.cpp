#include "host/framework/global_json_rpc.h"

#include "host/framework/json_rpc.h"
#include "host/host_port.h"
#include "host/http/json_rpc_client.h"
#include "host/log.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace corvanta {

using json_spirit::Object;
using json_spirit::Value;

namespace {

std::mutex address_mutex;
std::string address_host;
int address_port = 0;
std::atomic<int64_t> next_id{1};
Local_JSON_RPC_Dispatcher local_dispatcher;

void current_address(std::string& host, int& port) {
  {
    std::lock_guard<std::mutex> lock(address_mutex);
    if (address_port > 0) {
      host = address_host;
      port = address_port;
      return;
    }
  }
  host = "127.0.0.1";
  port = 7780;
  const char* env = getenv("CORVANTA_AGENT_ADDRESS");
  if (!env || !*env) return;
  std::string h, why;
  uint16_t p = 0;
  if (parse_host_port(env, h, p, &why)) {
    host = h;
    port = p;
  } else {
    VLOG_WARNING("Ignoring CORVANTA_AGENT_ADDRESS, details: %s; using %s:%d.\n", why.c_str(),
                 host.c_str(), port);
  }
}

// One client per thread, for the address it was made for.
struct Thread_Client {
  std::string host;
  int port = 0;
  std::unique_ptr<JSON_RPC_Client> client;
};

}  // namespace

void set_global_json_rpc_address(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(address_mutex);
  address_host = host;
  address_port = port;
}

void set_global_json_rpc_dispatcher(Local_JSON_RPC_Dispatcher dispatcher) {
  std::lock_guard<std::mutex> lock(address_mutex);
  local_dispatcher = std::move(dispatcher);
}

std::string global_json_rpc_address() {
  std::string host;
  int port;
  current_address(host, port);
  return format_host_port(host, static_cast<uint16_t>(port));
}

bool global_json_rpc(const char* method, const Value& params, int timeout_ms, Value& result,
                     int* kind, int64_t id) {
  result = Value();
  const std::string name = method ? method : "";
  if (id < 0) id = next_id.fetch_add(1);
  Local_JSON_RPC_Dispatcher dispatcher;
  {
    std::lock_guard<std::mutex> lock(address_mutex);
    dispatcher = local_dispatcher;
  }
  JSON_RPC_Client::Failure failure;
  if (dispatcher) {
    JSON_RPC_Error error;
    std::string detail;
    Object reply = dispatcher(JSON_RPC_Client::request(name, params, id));
    failure = JSON_RPC_Client::read_reply(Value(std::move(reply)), nullptr, result, error, detail);
    if (failure == JSON_RPC_Client::RPC_ERROR)
      VLOG_ERROR("JSON-RPC %s failed: %d %s\n", name.c_str(), error.code, detail.c_str());
    else if (failure != JSON_RPC_Client::NONE)
      VLOG_ERROR("Invalid JSON-RPC reply to %s, details: %s.\n", name.c_str(), detail.c_str());
  } else {
    std::string host;
    int port;
    current_address(host, port);
    thread_local Thread_Client tc;
    if (!tc.client || tc.host != host || tc.port != port) {
      tc.client = std::make_unique<JSON_RPC_Client>();
      if (!tc.client->reset(host, static_cast<uint16_t>(port))) {
        tc.client.reset();
        return false;
      }
      tc.host = host;
      tc.port = port;
    }
    tc.client->timeouts(5000, timeout_ms < 0 ? 120000 : timeout_ms);
    tc.client->call(name, params, result, id);
    failure = tc.client->failure();
  }
  if (kind && (failure == JSON_RPC_Client::NONE || failure == JSON_RPC_Client::RPC_ERROR))
    *kind = failure == JSON_RPC_Client::NONE ? JSON_RPC_RESPONSE : JSON_RPC_ERROR;
  return failure == JSON_RPC_Client::NONE;
}

}  // namespace corvanta

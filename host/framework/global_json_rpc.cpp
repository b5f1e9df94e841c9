#include "host/framework/global_json_rpc.h"

#include "host/framework/json_rpc.h"
#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <httplib.h>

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
  if (const char* env = getenv("CORVANTA_AGENT_ADDRESS")) {
    std::string s = env;
    size_t colon = s.rfind(':');
    if (colon != std::string::npos && colon > 0) {
      int p = atoi(s.c_str() + colon + 1);
      if (p > 0 && p < 65536) {
        host = s.substr(0, colon);
        port = p;
      }
    }
  }
}

struct Thread_Client {
  std::string host;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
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
  return host + ":" + std::to_string(port);
}

namespace {

// Reads a reply object into result and kind; see the header.
bool take_reply(const char* method, const Object& obj, Value& result, int* kind) {
  if (const Object* err = json_spirit::object_get_object(obj, "error")) {
    int code = 0;
    std::string message;
    json_spirit::object_get(*err, "code", code);
    json_spirit::object_get(*err, "message", message);
    VLOG_ERROR("JSON-RPC %s failed: %d %s\n", method, code, message.c_str());
    if (kind) *kind = JSON_RPC_ERROR;
    result = *err;
    return false;
  }
  const Value* r = json_spirit::object_get_value(obj, "result");
  if (!r) {
    VLOG_ERROR("JSON-RPC reply to %s holds neither result nor error\n", method);
    return false;
  }
  if (kind) *kind = JSON_RPC_RESPONSE;
  result = *r;
  return true;
}

}  // namespace

bool global_json_rpc(const char* method, const Value& params, int timeout_ms, Value& result,
                     int* kind, int64_t id) {
  result = Value();
  Object req;
  req.set("jsonrpc", "2.0");
  req.set("method", method ? method : "");
  req.set("params", params);
  req.set("id", id < 0 ? next_id.fetch_add(1) : id);
  Local_JSON_RPC_Dispatcher dispatcher;
  {
    std::lock_guard<std::mutex> lock(address_mutex);
    dispatcher = local_dispatcher;
  }
  if (dispatcher) return take_reply(method, dispatcher(req), result, kind);

  std::string host;
  int port;
  current_address(host, port);
  thread_local Thread_Client tc;
  if (!tc.client || tc.host != host || tc.port != port) {
    tc.client = std::make_unique<httplib::Client>(host, port);
    tc.client->set_keep_alive(true);
    tc.client->set_tcp_nodelay(true);
    tc.client->set_connection_timeout(5, 0);
    tc.host = host;
    tc.port = port;
  }
  int ms = timeout_ms < 0 ? 120000 : timeout_ms;
  tc.client->set_read_timeout(ms / 1000, (ms % 1000) * 1000);
  tc.client->set_write_timeout(ms / 1000, (ms % 1000) * 1000);

  auto res =
      tc.client->Post("/jsonrpc", json_spirit::write(Value(std::move(req))), "application/json");
  if (!res) {
    VLOG_ERROR("Failed to call JSON-RPC %s on %s:%d: %s\n", method, host.c_str(), port,
               httplib::to_string(res.error()).c_str());
    tc.client.reset();
    return false;
  }
  Value reply;
  std::string error;
  if (!json_spirit::read(res->body, reply, &error) || reply.type() != json_spirit::obj_type) {
    VLOG_ERROR("Invalid JSON-RPC reply to %s from %s:%d (HTTP %d): %s\n", method, host.c_str(),
               port, res->status, error.empty() ? "not an object" : error.c_str());
    return false;
  }
  return take_reply(method, reply.get_obj(), result, kind);
}

}  // namespace corvanta

/*
 * Sends one JSON-RPC request either to an in-process dispatcher or over a per-thread HTTP client.
 * The address and the dispatcher are file-wide, guarded by address_mutex, and read anew on every
 * call, so a change affects the next request. Each thread keeps its own client in a thread_local
 * that is rebuilt when the address changes; the agent's token is read from its file whenever that
 * client lacks one.
 */
#include "host/framework/global_json_rpc.h"

#include "host/framework/json_rpc.h"
#include "host/host_port.h"
#include "host/http/json_rpc_client.h"
#include "host/log.h"

#include "host/framework/path_conf.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvanta {

using json_spirit::Object;
using json_spirit::Value;

namespace {

std::mutex address_mutex;
std::string address_host;
int address_port = 0;
// Starts at 1 and is shared by all threads, so fresh ids differ across threads.
std::atomic<int64_t> next_id{1};
Local_JSON_RPC_Dispatcher local_dispatcher;

void current_address(std::string& host, int& port) {
  {
    std::lock_guard<std::mutex> lock(address_mutex);
    // A port set above zero wins; setting port 0 falls back to the environment and the default.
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
  // An unparsable variable keeps the default address and is logged on every call that gets here.
  if (parse_host_port(env, h, p, &why)) {
    host = h;
    port = p;
  } else {
    VLOG_WARNING("Ignoring CORVANTA_AGENT_ADDRESS, details: %s; using %s:%d.\n", why.c_str(),
                 host.c_str(), port);
  }
}

// One client per thread, for the address it was made for; has_token once
// the agent's token is set on it.
struct Thread_Client {
  std::string host;
  int port = 0;
  bool has_token = false;
  std::unique_ptr<JSON_RPC_Client> client;
};

// Why a token file cannot be read, and what to do about the usual causes.
std::string unreadable_because(int error_number) {
  std::string why = strerror(error_number);
  // strerror's "Permission denied" becomes "permission denied — run as the agent's user", to read
  // mid-sentence.
  if (!why.empty()) why[0] = static_cast<char>(tolower(static_cast<unsigned char>(why[0])));
  if (error_number == EACCES || error_number == EPERM)
    why += " — run as the agent's user";
  else if (error_number == ENOENT)
    why += " — is corvanta-agent started, with the same CORVANTA_ROOT?";
  return why;
}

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
  // Any negative id takes the next counter value, not only -1.
  if (id < 0) id = next_id.fetch_add(1);
  Local_JSON_RPC_Dispatcher dispatcher;
  {
    std::lock_guard<std::mutex> lock(address_mutex);
    // The dispatcher is copied under the lock and called after it is released, so a slow or
    // reentrant dispatcher blocks no other caller.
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
    // A new client starts without a token, so a changed address also rereads the token file.
    if (!tc.client || tc.host != host || tc.port != port) {
      tc.client = std::make_unique<JSON_RPC_Client>();
      if (!tc.client->reset(host, static_cast<uint16_t>(port))) {
        tc.client.reset();
        return false;
      }
      tc.host = host;
      tc.port = port;
      tc.has_token = false;
    }
    if (!tc.has_token) {
      json_spirit::Secure_String token;
      std::string error;
      if (!read_agent_token(agent_token_path(), token, error)) {
        VLOG_ERROR("Failed to call JSON-RPC %s on %s:%d, details: %s.\n", name.c_str(),
                   host.c_str(), port, error.c_str());
        return false;
      }
      // has_token follows bearer_token's result, so a token the client did not take is read again
      // next time.
      tc.has_token = tc.client->bearer_token(token);
    }
    // The first timeout is fixed at 5000 ms; a negative timeout_ms becomes 120000 ms.
    tc.client->timeouts(5000, timeout_ms < 0 ? 120000 : timeout_ms);
    tc.client->call(name, params, result, id);
    failure = tc.client->failure();
    // A refused token is read again for the next request (the agent may
    // have been set up anew); the refused request never ran.
    if (tc.client->http_status() == 401) tc.has_token = false;
  }
  // kind is written only for a response or an error reply; on other failures it keeps the caller's
  // value.
  if (kind && (failure == JSON_RPC_Client::NONE || failure == JSON_RPC_Client::RPC_ERROR))
    *kind = failure == JSON_RPC_Client::NONE ? JSON_RPC_RESPONSE : JSON_RPC_ERROR;
  return failure == JSON_RPC_Client::NONE;
}

std::string agent_token_path() {
  return Path_Conf("keys", false, "api.token", 0700).str();
}

bool is_agent_token(std::string_view text) {
  // Exactly 64 characters for 32 bytes; upper-case hex digits are refused.
  if (text.size() != 2 * AGENT_TOKEN_BYTES) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool read_agent_token(const std::string& path, json_spirit::Secure_String& token,
                      std::string& error) {
  token.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read the agent's token " + path + ": " + unreadable_because(errno);
    return false;
  }
  // One byte more than a token and its newline: a longer file is no token.
  char buf[2 * AGENT_TOKEN_BYTES + 2];
  size_t n = 0;
  int read_error = 0;
  // The loop stops at end of file or a full buffer: 64 hex digits and a newline are 65 bytes and
  // pass; a file of 66 bytes or more fills the buffer and fails the length test even after a
  // newline is dropped.
  while (n < sizeof buf) {
    ssize_t r = read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) read_error = errno;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  close(fd);
  std::string_view text(buf, n);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  bool ok = read_error == 0 && is_agent_token(text);
  if (ok) token.assign(text.data(), text.size());
  // The stack copy of the secret is wiped whether or not it held a token.
  OPENSSL_cleanse(buf, sizeof buf);
  // A read error is reported ahead of bad content, since partly read bytes prove nothing.
  if (read_error)
    error = "cannot read the agent's token " + path + ": " + unreadable_because(read_error);
  else if (!ok)
    error = "the agent's token file " + path + " holds no token (" +
            std::to_string(2 * AGENT_TOKEN_BYTES) + " hex digits)";
  return ok;
}

}  // namespace corvanta

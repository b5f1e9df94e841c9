// Agent: the daemon's parts put together: configuration, key pair, platform
// records, the module's services loaded from svc.conf, the host methods and
// the HTTP JSON-RPC server. start() returns once the server listens; stop()
// shuts everything down in reverse order. One Agent per process.
// authorize() is the server's check of every request (thread-safe once
// start() has made or read the token).
#pragma once

#include "apps/agent/agent_config.h"
#include "apps/agent/platform_store.h"
#include "apps/agent/rpc_dispatcher.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace corvanta {

class Agent {
 public:
  Agent();
  ~Agent();

  // Loads everything and starts listening. False with error set when the
  // agent cannot run (a module service that fails to load is logged with its
  // reason and its methods answer -32601, but the agent still runs).
  bool start(const std::string& config_path, const std::string& listen_override,
             std::string& error);
  // Blocks until stop() (from another thread or a signal handler thread).
  void wait();
  void stop();

  // True when the value of a request's Authorization header is "Bearer"
  // (any case), spaces and the agent's token; compared in constant time.
  // Refusals are logged without the header's value.
  bool authorize(const std::string& authorization_header) const;

  RPC_Dispatcher& dispatcher() { return dispatcher_; }
  const std::vector<std::string>& load_errors() const { return load_errors_; }
  int port() const { return config_.listen_port; }

 private:
  void register_host_methods();
  bool load_module(std::string& error);

  Agent_Config config_;
  Platform_Store store_;
  RPC_Dispatcher dispatcher_;
  std::vector<std::string> load_errors_;
  json_spirit::Secure_String token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  bool services_loaded_ = false;
};

}  // namespace corvanta

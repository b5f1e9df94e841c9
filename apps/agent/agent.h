// Agent: the daemon's parts put together: configuration, key pair, platform
// records, the module's services loaded from svc.conf, the host methods and
// the HTTP JSON-RPC server. start() returns once the server listens; stop()
// shuts everything down in reverse order. One Agent per process.
// authorize() is the server's check of every request (thread-safe once
// start() has made or read the token).
//
// POST /jsonrpc is served by Http_Server: bodies up to 16 MiB, the token
// checked right after a request's head; host methods answer on a pool of
// their own and requests that name a module method on another, so the host's
// methods answer while the module waits on CNware.
//
// Jobs (job.* methods) are the Job_Service's: their runs are cancelled when
// the agent stops, given "job_stop_grace" seconds to end.
#pragma once

#include "apps/agent/agent_config.h"
#include "apps/agent/job_service.h"
#include "apps/agent/platform_store.h"
#include "apps/agent/rpc_dispatcher.h"
#include "host/http/http_server.h"

#include <memory>
#include <string>
#include <vector>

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
  Job_Service jobs_;
  RPC_Dispatcher dispatcher_;
  std::vector<std::string> load_errors_;
  json_spirit::Secure_String token_;
  std::unique_ptr<Http_Server> server_;
  bool services_loaded_ = false;
};

}  // namespace corvanta

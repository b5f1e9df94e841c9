/*
 * Puts the agent daemon together and runs it. start() loads the configuration and binds the HTTP
 * listener first. It then prepares keys, token, platform records, jobs and the JSON-RPC worker
 * pool, registers the host's methods, loads the module's services, and only then begins serving.
 * Each POST to /jsonrpc passes authorize() on the request head and then goes to RPC_Dispatcher,
 * which routes it to host, job or module handlers; bodies that name a module method run on a pool
 * of their own. Catalog, verify, prune and pool methods forward to the storage service with the
 * configured access key, and stop() undoes start() in roughly reverse order.
 */
#include "apps/agent/agent.h"

#include "apps/agent/api_token.h"
#include "apps/agent/catalog_sets.h"

#include "host/framework/file_util.h"
#include "host/framework/global_json_rpc.h"
#include "host/framework/host_manager.h"
#include "host/framework/instance_handler.h"
#include "host/framework/path_conf.h"
#include "host/framework/rsa.h"
#include "host/framework/service_loader.h"
#include "host/log.h"
#include "host/storage/json_client.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"

#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Largest request body the /jsonrpc route accepts: 16 << 20 = 16,777,216 bytes (16 MiB).
constexpr uint64_t RPC_BODY_LIMIT = 16 << 20;

// True when text decrypts with the agent's private key.
bool decrypts_for_agent(const std::string& text) {
  json_spirit::Secure_String key = Host_Manager::instance()->rsa_prvkey();
  // With no private key nothing can decrypt, so every text is reported as not for the agent.
  if (key.empty()) return false;
  RSA_Decoder decoder(text.data(), text.size(), key.data(), key.size(), true, 1);
  // Only whether decoding succeeded is returned; the decrypted bytes are dropped with the decoder.
  return static_cast<bool>(decoder);
}

const Object* params_object(const Object& request) {
  return json_spirit::object_get_object(request, "params");
}

// Every handler returns this value, which is the channel's send status for the response built from
// the request.
int send_result(JSON_RPC_Channel* channel, const Object& request, Value result) {
  JSON_RPC_Response response(request);
  response.result() = std::move(result);
  return channel->send(response);
}

}  // namespace

Agent::Agent() = default;

bool Agent::authorize(const std::string& authorization_header) const {
  const std::string& h = authorization_header;
  // Length of the scheme word. The header must be longer than this and have a space right after
  // it, so "Bearer" alone or "Bearerabc" is refused; every request is refused while token_ is
  // still empty.
  const size_t scheme = 6;  // "Bearer"
  if (token_.empty() || h.size() <= scheme || strncasecmp(h.c_str(), "Bearer", scheme) != 0 ||
      h[scheme] != ' ') {
    VLOG_WARNING("Refused a JSON-RPC request without a Bearer token\n");
    return false;
  }
  // Skips every space after the scheme. For "Bearer   abc", start is 9 and the token read is
  // "abc". When only spaces follow, given is empty, which cannot match the non-empty token_.
  size_t start = h.find_first_not_of(' ', scheme);
  std::string_view given =
      start == std::string::npos ? std::string_view() : std::string_view(h).substr(start);
  // The length of a token is no secret; its bytes are compared in constant time.
  if (given.size() != token_.size() ||
      CRYPTO_memcmp(given.data(), token_.data(), token_.size()) != 0) {
    VLOG_WARNING("Refused a JSON-RPC request with a wrong token\n");
    return false;
  }
  return true;
}

Agent::~Agent() {
  // Shuts the agent down when the object goes away. stop() checks server_ and services_loaded_
  // before touching them.
  stop();
}

namespace {

// Writes text to path (and its directories) when nothing is there yet.
bool write_default(const std::string& path, const std::string& text, const char* what,
                   std::string& error) {
  struct stat st;
  // Any existing path is left as it is, so edits to an existing file survive restarts and are
  // never overwritten with defaults.
  if (stat(path.c_str(), &st) == 0) return true;
  size_t slash = path.rfind('/');
  // The result of making the directories is not checked here; if they are missing, the write below
  // fails and reports the path.
  if (slash != std::string::npos) Path_Conf::make_dirs(path.substr(0, slash), 0750);
  if (!write_file_atomic(path, text, 0640)) {
    error = "cannot write '" + path + "'";
    return false;
  }
  VLOG_INFO("Wrote the default %s '%s'\n", what, path.c_str());
  return true;
}

}  // namespace

// Fails only when a default file cannot be written. After that, services that fail to load are
// logged and kept in load_errors_, and the agent runs with their methods marked unavailable.
bool Agent::load_module(std::string& error) {
  std::string svc = config_.svc_conf;
  if (!write_default(svc, default_svc_conf_text(), "service configuration", error) ||
      !write_default(default_servant_conf_path(), default_servant_conf_text(),
                     "servant configuration", error))
    return false;
  // The configurator finds "libcnware" through LD_LIBRARY_PATH (servants
  // inherit it).
  std::string dir = config_.resolved_module_dir();
  std::string path = dir;
  // The module directory goes in front of any existing search path: dir "/a" with an old value
  // "/b" gives "/a:/b". An unset or empty old value leaves just "/a".
  if (const char* old = getenv("LD_LIBRARY_PATH"))
    if (*old) path += std::string(":") + old;
  // setenv overwrites the variable, and this must happen before Service_Loader loads anything so
  // that libcnware is found.
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  VLOG_INFO("Loading module services from '%s' (module directory '%s')\n", svc.c_str(),
            dir.c_str());
  // Set before loading so that stop() unloads whatever did load, even when load_file reports
  // errors.
  services_loaded_ = true;
  if (!Service_Loader::load_file(svc, &load_errors_))
    for (auto& e : load_errors_) VLOG_ERROR("Module service not loaded: %s\n", e.c_str());
  // config_.methods maps a JSON-RPC method to a service name. A loaded JSON_RPC_Handler serves the
  // method; otherwise the method is registered as unavailable, with the reason naming the service.
  for (auto& m : config_.methods) {
    auto* handler = Service_Loader::find_as<JSON_RPC_Handler>(m.second);
    if (handler) {
      dispatcher_.add(m.first, handler);
    } else {
      VLOG_WARNING("Method %s is not available: service %s is not loaded\n", m.first.c_str(),
                   m.second.c_str());
      dispatcher_.add_unavailable(m.first, "service " + m.second + " is not loaded");
    }
  }
  return true;
}

void Agent::register_host_methods() {
  // Publishes the agent's PEM public key with its algorithm and encoding labels. This is an
  // internal error when the host has no key pair.
  dispatcher_.add_function("agent.pubkey", [](JSON_RPC_Channel* ch, const Object& req) {
    std::string pem;
    if (!Host_Manager::instance()->rsa_pubkey(pem))
      return ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(req),
                            "Internal error: the agent has no key pair", nullptr);
    Object r;
    r.set("public_key", pem);
    r.set("algorithm", "RSA-OAEP-SHA256");
    r.set("encoding", "base64");
    return send_result(ch, req, Value(std::move(r)));
  });

  dispatcher_.add_function("platform.add", [this](JSON_RPC_Channel* ch, const Object& req) {
    const Object* params = params_object(req);
    if (!params) return reply_invalid_params(ch, req, "params must be an object");
    Object added;
    std::string error;
    // The whole params object goes to the store along with decrypts_for_agent as its decryption
    // check. The record the store fills in is logged by name and uuid and sent back as the result.
    if (!store_.add(*params, decrypts_for_agent, added, error))
      return reply_invalid_params(ch, req, error);
    std::string name = added.at("name").get_str(), uuid = added.at("uuid").get_str();
    VLOG_INFO("Added platform '%s' (%s)\n", name.c_str(), uuid.c_str());
    return send_result(ch, req, Value(std::move(added)));
  });

  dispatcher_.add_function("platform.list", [this](JSON_RPC_Channel* ch, const Object& req) {
    Object r;
    r.set("platforms", store_.list());
    return send_result(ch, req, Value(std::move(r)));
  });

  dispatcher_.add_function("platform.remove", [this](JSON_RPC_Channel* ch, const Object& req) {
    const Object* params = params_object(req);
    std::string key;
    if (!params) return reply_invalid_params(ch, req, "params must be an object");
    // 'uuid' is tried first. 'name' is used only when uuid is absent or not a string, and the
    // store gets the same key either way.
    if (!json_spirit::object_get(*params, "uuid", key) &&
        !json_spirit::object_get(*params, "name", key))
      return reply_invalid_params(ch, req, "'uuid' or 'name' is expected as string");
    Object removed;
    std::string error;
    if (!store_.remove(key, removed, error)) return reply_invalid_params(ch, req, error);
    VLOG_INFO("Removed platform '%s'\n", key.c_str());
    return send_result(ch, req, Value(std::move(removed)));
  });

  // The module's view of the platform records.
  dispatcher_.add_function("cnware.query", [this](JSON_RPC_Channel* ch, const Object& req) {
    const Object* params = params_object(req);
    std::string uuid, type;
    if (!params || !json_spirit::object_get(*params, "uuid", uuid) ||
        !json_spirit::object_get(*params, "type", type))
      return reply_invalid_params(ch, req, "'uuid' and 'type' are expected as strings");
    Object record;
    if (!store_.find(uuid, record))
      return reply_invalid_params(ch, req, "no platform '" + uuid + "'");
    // The uuid comes from the stored record, not from the request, so every row below carries the
    // record's own value.
    const std::string& platform_uuid = record.at("uuid").get_str();
    if (type == "host") {
      Object r;
      // For "host", only these fields are copied, and only those present; anything else in the
      // record is left out.
      for (const char* key : {"uuid", "name", "host", "port", "ssl", "username", "password"})
        if (const Value* v = json_spirit::object_get_value(record, key)) r.set(key, *v);
      return send_result(ch, req, Value(std::move(r)));
    }
    if (type == "storage") {
      std::string storage_type;
      json_spirit::object_get(*params, "storage_type", storage_type);
      Array rows;
      // Ids are 1-based positions in the stored array, counted before any skip. With storages
      // [nfs, a non-object, s3] and storage_type "s3", the s3 row gets id 3.
      int64_t id = 0;
      if (const Array* storages = json_spirit::object_get_array(record, "storages")) {
        for (auto& s : *storages) {
          ++id;
          if (s.type() != json_spirit::obj_type) continue;
          Object row = s.get_obj();
          std::string t;
          json_spirit::object_get(row, "type", t);
          // An absent or empty storage_type keeps every object row.
          if (!storage_type.empty() && t != storage_type) continue;
          row.set("id", id);
          row.set("host_uuid", platform_uuid);
          rows.push_back(std::move(row));
        }
      }
      Object r;
      r.set("rows", std::move(rows));
      return send_result(ch, req, Value(std::move(r)));
    }
    return reply_invalid_params(ch, req, "'type' must be \"host\" or \"storage\"");
  });

  // The backup sets of a platform in the storage service's catalog, oldest
  // first: {"platform": uuid or name, "vm": machine id or name (optional)}.
  dispatcher_.add_function("catalog.sets", [this](JSON_RPC_Channel* ch, const Object& req) {
    const Object* params = params_object(req);
    std::string key, vm;
    if (!params || !json_spirit::object_get(*params, "platform", key) || key.empty())
      return reply_invalid_params(ch, req, "'platform' is expected as a platform name or uuid");
    // 'vm' is optional, but when present it must be a string. A present empty string is passed on
    // the same as an absent one.
    if (json_spirit::object_get_value(*params, "vm") && !json_spirit::object_get(*params, "vm", vm))
      return reply_invalid_params(ch, req, "'vm' is expected as a machine id or name");
    Object record;
    if (!store_.find(key, record))
      return reply_invalid_params(ch, req, "no platform '" + key + "'");
    const std::string& platform_uuid = record.at("uuid").get_str();
    std::string storage_url = config_.storage_url();
    // Empty when neither "backupd" nor CORVANTA_BACKUPD holds an address that parses; see
    // Agent_Config::storage_url.
    if (storage_url.empty()) {
      return ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(req),
                            "Internal error: the agent has no storage service configured (set "
                            "\"backupd\" and \"access_key\" in agent.conf)",
                            nullptr);
    }
    Array sets;
    std::string error;
    if (!list_backup_sets(storage_url, json_spirit::Secure_String(config_.access_key),
                          platform_uuid, vm, sets, error)) {
      VLOG_ERROR("Failed to list the backup sets of platform %s: %s\n", platform_uuid.c_str(),
                 error.c_str());
      return ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(req),
                            ("Internal error: " + error).c_str(), nullptr);
    }
    Object r;
    r.set("platform", platform_uuid);
    // The platform's name is copied from the record so callers that passed a uuid also get the
    // name.
    r.set("platform_name", record.at("name"));
    r.set("sets", std::move(sets));
    return send_result(ch, req, Value(std::move(r)));
  });

  // The storage service's pools: {"pools": [{"uuid", "name"}]}.
  dispatcher_.add_function("storage.pools", [this](JSON_RPC_Channel* ch, const Object& req) {
    std::string storage_url = config_.storage_url();
    if (storage_url.empty()) {
      return ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(req),
                            "Internal error: the agent has no storage service configured (set "
                            "\"backupd\" and \"access_key\" in agent.conf)",
                            nullptr);
    }
    Array pools;
    std::string error;
    if (!list_storage_pools(storage_url, json_spirit::Secure_String(config_.access_key), pools,
                            error)) {
      VLOG_ERROR("Failed to list the storage pools: %s\n", error.c_str());
      return ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(req),
                            ("Internal error: " + error).c_str(), nullptr);
    }
    Object r;
    r.set("pools", std::move(pools));
    return send_result(ch, req, Value(std::move(r)));
  });

  // The storage service's answer to a catalog method that failed: its own
  // refusal (a 4xx status) as invalid params, the rest as internal errors.
  auto storage_failure = [](JSON_RPC_Channel* ch, const Object& req, const char* what,
                            const std::string& error) {
    VLOG_ERROR("Failed to %s: %s\n", what, error.c_str());
    // A storage refusal becomes invalid params: an error such as "HTTP 404 ..." anywhere in the
    // text, or one starting with "no backup sets". "HTTP 503 ..." or a connection failure becomes
    // an internal error.
    if (error.find("HTTP 4") != std::string::npos || error.find("no backup sets") == 0)
      return reply_invalid_params(ch, req, error);
    return ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(req),
                          ("Internal error: " + error).c_str(), nullptr);
  };
  // The platform named by "platform" and the storage service of the catalog
  // methods; false when the request was answered with an error (rc).
  auto catalog_target = [this](JSON_RPC_Channel* ch, const Object& req, const Object*& params,
                               std::string& platform_uuid, std::string& storage_url, int& rc) {
    // On a false return, rc holds the send status of the error already sent, and the caller
    // returns it unchanged. params, platform_uuid and storage_url are meaningful only after true.
    params = params_object(req);
    std::string key;
    if (!params || !json_spirit::object_get(*params, "platform", key) || key.empty()) {
      rc = reply_invalid_params(ch, req, "'platform' is expected as a platform name or uuid");
      return false;
    }
    Object record;
    if (!store_.find(key, record)) {
      rc = reply_invalid_params(ch, req, "no platform '" + key + "'");
      return false;
    }
    platform_uuid = record.at("uuid").get_str();
    storage_url = config_.storage_url();
    if (storage_url.empty()) {
      rc = ch->send_error(JSON_RPC_INTERNAL_ERROR, json_rpc_id(req),
                          "Internal error: the agent has no storage service configured (set "
                          "\"backupd\" and \"access_key\" in agent.conf)",
                          nullptr);
      return false;
    }
    return true;
  };

  // Starts a verify of stored sets by the storage service: {"platform",
  // "set"? (a set uuid) or "vm"? (a machine id or name); neither: all the
  // platform's sets} -> the verify's status with its "id".
  dispatcher_.add_function("catalog.verify", [this, catalog_target, storage_failure](
                                                 JSON_RPC_Channel* ch, const Object& req) {
    const Object* params = nullptr;
    std::string platform_uuid, storage_url, set, vm, error;
    int rc = 0;
    if (!catalog_target(ch, req, params, platform_uuid, storage_url, rc)) return rc;
    // A key that is present but not a string is refused. A present empty string counts as absent.
    if ((json_spirit::object_get_value(*params, "set") &&
         !json_spirit::object_get(*params, "set", set)) ||
        (json_spirit::object_get_value(*params, "vm") &&
         !json_spirit::object_get(*params, "vm", vm)))
      return reply_invalid_params(ch, req, "'set' and 'vm' are expected as strings");
    // When both are empty, the verify covers every set of the platform.
    if (!set.empty() && !vm.empty())
      return reply_invalid_params(ch, req, "give 'set' or 'vm', not both");
    Object status;
    if (!start_verify(storage_url, json_spirit::Secure_String(config_.access_key), platform_uuid,
                      set, vm, status, error))
      return storage_failure(ch, req, "start a verify", error);
    return send_result(ch, req, Value(std::move(status)));
  });

  // A verify's status: {"id", "cancel"? (true: ask it to stop)}.
  dispatcher_.add_function(
      "catalog.verify_status", [this, storage_failure](JSON_RPC_Channel* ch, const Object& req) {
        const Object* params = params_object(req);
        std::string id, error;
        bool cancel = false;
        if (!params || !json_spirit::object_get(*params, "id", id) || id.empty())
          return reply_invalid_params(ch, req, "'id' is expected as a verify id");
        // 'cancel' is optional, and when given it must be a JSON boolean.
        if (json_spirit::object_get_value(*params, "cancel") &&
            !json_spirit::object_get(*params, "cancel", cancel))
          return reply_invalid_params(ch, req, "'cancel' is expected as true or false");
        std::string storage_url = config_.storage_url();
        Object status;
        // A missing storage address goes through storage_failure with a message that matches
        // neither refusal pattern, so it answers as an internal error.
        if (storage_url.empty() ||
            !verify_status(storage_url, json_spirit::Secure_String(config_.access_key), id, cancel,
                           status, error))
          return storage_failure(
              ch, req, "read a verify",
              storage_url.empty() ? "the agent has no storage service configured" : error);
        return send_result(ch, req, Value(std::move(status)));
      });

  // Retention: {"platform", "vm"?, "keep_last"?, "keep_daily"?,
  // "keep_weekly"?, "keep_monthly"?, "dry_run"?} -> the storage service's
  // outcome: each set's decision and why, what was removed.
  dispatcher_.add_function("catalog.prune", [this, catalog_target, storage_failure](
                                                JSON_RPC_Channel* ch, const Object& req) {
    const Object* params = nullptr;
    std::string platform_uuid, storage_url, vm, error;
    int rc = 0;
    if (!catalog_target(ch, req, params, platform_uuid, storage_url, rc)) return rc;
    if (json_spirit::object_get_value(*params, "vm") && !json_spirit::object_get(*params, "vm", vm))
      return reply_invalid_params(ch, req, "'vm' is expected as a machine id or name");
    bool dry_run = false;
    if (json_spirit::object_get_value(*params, "dry_run") &&
        !json_spirit::object_get(*params, "dry_run", dry_run))
      return reply_invalid_params(ch, req, "'dry_run' is expected as true or false");
    Object rules;
    // Only the keep_* rules present are forwarded, with their values unchecked here.
    for (const char* key : {"keep_last", "keep_daily", "keep_weekly", "keep_monthly"})
      if (const Value* v = json_spirit::object_get_value(*params, key)) rules.set(key, *v);
    Object answer;
    if (!prune_sets(storage_url, json_spirit::Secure_String(config_.access_key), platform_uuid, vm,
                    rules, dry_run, answer, error))
      return storage_failure(ch, req, "prune backup sets", error);
    // With dry_run and vm "web1" this logs "Planned a prune of backup sets of platform U, machine
    // web1."; without a vm, both extra strings are empty.
    VLOG_INFO("%s backup sets of platform %s%s%s.\n", dry_run ? "Planned a prune of" : "Pruned",
              platform_uuid.c_str(), vm.empty() ? "" : ", machine ", vm.c_str());
    return send_result(ch, req, Value(std::move(answer)));
  });

  dispatcher_.add_function("instance.probe", [this](JSON_RPC_Channel* ch, const Object& req) {
    Array out;
    // Handlers that are not loaded or fail to probe are logged and skipped, so the answer still
    // lists the instances of the rest.
    for (auto& name : config_.instance_handlers) {
      auto* handler = Service_Loader::find_as<Instance_Handler>(name);
      if (!handler) {
        VLOG_WARNING("Instance handler %s is not loaded\n", name.c_str());
        continue;
      }
      Instance_Map instances;
      if (handler->probe_instances(instances) != 0) {
        VLOG_ERROR("Instance handler %s failed to probe\n", name.c_str());
        continue;
      }
      for (auto& e : instances) {
        // Map entries without an instance object are skipped.
        if (!e.second) continue;
        Object o = e.second->to_object();
        std::string state;
        // The stored "state" is the value get_state returns for that instance.
        o.set("state", handler->get_state(e.first, state));
        o.set("handler", handler->name());
        out.push_back(std::move(o));
      }
    }
    Object r;
    r.set("instances", std::move(out));
    return send_result(ch, req, Value(std::move(r)));
  });
}

bool Agent::start(const std::string& config_path, const std::string& listen_override,
                  std::string& error) {
  // An empty config_path means default_agent_conf_path(). A missing file is created there with
  // defaults, and the agent starts with them.
  if (!config_.load(config_path.empty() ? default_agent_conf_path() : config_path, error))
    return false;
  // The override replaces only host and port, after the file has been read, so it wins over
  // "listen".
  if (!listen_override.empty() &&
      !parse_listen_address(listen_override, config_.listen_host, config_.listen_port)) {
    error = "'" + listen_override + "' is not host:port";
    return false;
  }
  // The port is taken first, so a second agent stops before touching any
  // shared state (keys, records, the module's weight-limit record).
  Http_Server_Options options;
  options.host = config_.listen_host;
  options.port = config_.listen_port;
  // Threads of the server's own pool. pool_for below sends every body that does not name a module
  // method to pool 0.
  options.threads = 4;
  // The token is checked from the head alone, before any body byte is read.
  options.authorize = [this](const Http_Request_Head& head, Http_Response& res) {
    if (authorize(head.header_value("Authorization"))) return true;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(unauthorized_reply(), "application/json");
    return false;
  };
  server_ = std::make_unique<Http_Server>(options);
  // Module handlers wait on CNware: they get threads of their own, so host
  // methods answer meanwhile.
  size_t module_pool =
      server_->add_pool("module", static_cast<size_t>(std::max(1, config_.threads)));
  Http_Route route;
  route.method = "POST";
  route.pattern = "/jsonrpc";
  route.body_limit = RPC_BODY_LIMIT;
  route.pool_for = [this, module_pool](const Http_Request& req) {
    // The body decides the pool: a module method goes to module_pool so slow module calls do not
    // hold the host's threads.
    return dispatcher_.names_module_method(req.body) ? module_pool : 0;
  };
  route.handler = [this](Http_Request& req, Http_Response& res) {
    std::string reply = dispatcher_.handle_body(req.body, req.client_gone);
    // An empty reply from the dispatcher is answered with 204 and no body.
    if (reply.empty())
      res.status = 204;
    else
      res.set_content(std::move(reply), "application/json");
  };
  server_->add_route(std::move(route));
  std::string why;
  // Binding comes before keys, token and records, so a second agent on the same port fails here.
  if (!server_->bind(why)) {
    error = "cannot listen on " + config_.listen_host + ":" + std::to_string(config_.listen_port) +
            " (in use, or not an address of this machine): " + why;
    return false;
  }
  Host_Manager* hm = Host_Manager::instance();
  hm->set_access_key(config_.access_key);
  // The access keys are given to the host manager before its key pair is made or read.
  hm->set_node_access_key(config_.node_access_key);
  hm->set_on_backupd(config_.on_backupd);
  if (!hm->ensure_rsa_key()) {
    error = "cannot make or read the agent's RSA key pair in '" +
            Path_Conf("keys", false, "", 0700).str() + "'";
    return false;
  }
  // Reads or creates the API token into token_. authorize() refuses everything until this
  // succeeds.
  if (!ensure_api_token(agent_token_path(), token_, error)) return false;
  if (!store_.open(Path_Conf("platforms", true, "platforms.json", 0700).str(), error)) return false;
  std::string storage_url = config_.storage_url();
  if (!storage_url.empty()) {
    std::string host;
    uint16_t port = 0;
    bool ssl = false;
    WebSocket_Options::parse(storage_url, host, port, ssl);
    WebSocket_Options::instance().set(host, port, ssl);
    // The process's storage client (pool information for jobs) speaks for
    // this agent with its access key.
    Upstream_JSON_RESTful_Client& storage = Upstream_JSON_RESTful_Client::instance();
    storage.reset(host, port, ssl);
    // With on_backupd set and a non-empty node_access_key, the storage client uses the node key;
    // otherwise it uses access_key.
    storage.set_access_key(json_spirit::Secure_String(
        config_.on_backupd && !config_.node_access_key.empty() ? config_.node_access_key
                                                               : config_.access_key));
  }
  Job_Service::Config jobs;
  jobs.creator = config_.job_creator;
  jobs.storage_url = storage_url;
  jobs.access_key = json_spirit::Secure_String(config_.access_key);
  // Lets the job service turn a platform name or uuid into the stored uuid; false when the store
  // has no such platform.
  jobs.find_platform = [this](const std::string& key, std::string& uuid) {
    Object record;
    if (!store_.find(key, record)) return false;
    uuid = record.at("uuid").get_str();
    return true;
  };
  jobs.decrypts = decrypts_for_agent;
  Path_Conf jobs_db("jobs", true, "jobs.db", 0700);
  if (!jobs_db.ok() || !jobs_.open(jobs_db.str(), std::move(jobs), error)) {
    // A Path_Conf that is not ok leaves error empty, so the directory is named here.
    if (error.empty()) error = "cannot make the directory " + jobs_db.dir();
    return false;
  }
  // Worker pool sized by "threads", with "queue" as its second argument.
  if (JSON_RPC_Thread_Pool::open(static_cast<size_t>(config_.threads),
                                 static_cast<size_t>(config_.queue)) != 0) {
    error = "cannot start the JSON-RPC worker threads";
    return false;
  }
  // Host methods first, then job methods, then the module's methods from config_.methods.
  register_host_methods();
  jobs_.register_methods(dispatcher_);
  if (!load_module(error)) return false;

  // The module's requests to the host's own service stay in-process.
  set_global_json_rpc_address(config_.listen_host, config_.listen_port);
  // Module calls to the host's own address are dispatched directly through dispatcher_ instead of
  // over HTTP.
  set_global_json_rpc_dispatcher([this](const Object& r) { return dispatcher_.dispatch(r); });

  // Serving starts only here, once every method is registered and every service has loaded.
  server_->start();
  VLOG_INFO("Agent listening on http://%s:%d/jsonrpc\n", config_.listen_host.c_str(),
            config_.listen_port);
  return true;
}

void Agent::stop() {
  // The server is stopped and destroyed first so no new request reaches the dispatcher during
  // teardown.
  if (server_) server_->stop();
  server_.reset();
  // Runs end before the services that made them go (they may still ask the
  // host's own service meanwhile).
  bool jobs_ended = jobs_.close(std::chrono::seconds(config_.job_stop_grace));
  // Cleared once runs have ended, and before the worker pool closes.
  set_global_json_rpc_dispatcher(nullptr);
  JSON_RPC_Thread_Pool::close();
  // Services are not unloaded while a job may still be running. services_loaded_ then stays true,
  // so a later stop() tries again.
  if (services_loaded_ && !jobs_ended) {
    VLOG_ERROR("Module services stay loaded: some job has not ended\n");
  } else if (services_loaded_) {
    Service_Loader::close();
    services_loaded_ = false;
  }
}

}  // namespace corvanta

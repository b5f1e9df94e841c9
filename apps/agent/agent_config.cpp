/*
 * Builds the agent's configuration. load() sets defaults, then either writes them to a missing
 * file or overrides them from the file's JSON object and checks ranges. The default module and
 * servant svc.conf texts are generated from two fixed tables. storage_url() and
 * resolved_module_dir() derive the storage address and library directory from the loaded values,
 * with environment fallbacks.
 */
#include "apps/agent/agent_config.h"

#include "host/framework/file_util.h"
#include "host/framework/path_conf.h"
#include "host/host_port.h"
#include "host/log.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace corvanta {

using json_spirit::Object;
using json_spirit::Value;

namespace {

// Module services loaded by default: name and arguments.
struct Default_Service {
  const char* name;
  const char* args;
};
// Each row becomes a "dynamic" line of the default svc.conf, with args as the quoted arguments.
const Default_Service DEFAULT_SERVICES[] = {
    {"CNware_Instance_Handler", ""},
    {"JSON_RPC_CNware_Login_Handler", ""},
    {"JSON_RPC_CNware_List_Handler", "--slots 20"},
    {"CNware_Job_Creator", ""},
    {"CNware_Backup_Source_Parser_Creator", ""},
    {"CNware_Backup_Options_Parser_Creator", ""},
    {"CNware_Restore_Source_Parser_Creator", ""},
    {"CNware_Restore_Options_Parser_Creator", ""},
};

// Servant handlers of the module: JSON-RPC method and service.
const Default_Service SERVANT_SERVICES[] = {
    {"cnware.servant.backup", "CNware_Backup_Servant_Handler"},
    {"cnware.servant.restore", "CNware_Restore_Servant_Handler"},
};

}  // namespace

std::string default_agent_conf_path() {
  return Path_Conf(Path_Conf::CONF_BASE, false, "agent.conf", 0750).str();
}

std::string default_svc_conf_text() {
  std::string text =
      "# Module services of the agent, one directive per line:\n"
      "# dynamic <Name> Service_Object * <library>:_make_<Name>() \"<arguments>\"\n";
  // For {"JSON_RPC_CNware_List_Handler", "--slots 20"} this gives: dynamic
  // JSON_RPC_CNware_List_Handler Service_Object * libcnware:_make_JSON_RPC_CNware_List_Handler()
  // "--slots 20".
  for (auto& s : DEFAULT_SERVICES)
    text += std::string("dynamic ") + s.name + " Service_Object * libcnware:_make_" + s.name +
            "() \"" + s.args + "\"\n";
  return text;
}

std::string default_servant_conf_path() {
  return Path_Conf(std::string(Path_Conf::CONF_BASE) + "/servant/cnware", false, "svc.conf", 0750)
      .str();
}

std::string default_servant_conf_text() {
  std::string text =
      "# Servant handlers of the module: which service answers which method, then the\n"
      "# services (the servant loads only the one its request needs).\n";
  // In SERVANT_SERVICES, name holds the method and args the service. The text gets one "#method
  // cnware.servant.backup CNware_Backup_Servant_Handler" line per entry, then one dynamic line per
  // service with empty arguments.
  for (auto& s : SERVANT_SERVICES) text += std::string("#method ") + s.name + " " + s.args + "\n";
  for (auto& s : SERVANT_SERVICES)
    text += std::string("dynamic ") + s.args + " Service_Object * libcnware:_make_" + s.args +
            "() \"\"\n";
  return text;
}

bool parse_listen_address(const std::string& text, std::string& host, int& port) {
  uint16_t p = 0;
  if (!parse_host_port(text, host, p)) return false;
  // port is assigned only after a successful parse.
  port = p;
  return true;
}

Object Agent_Config::to_object() const {
  Object o;
  // "listen" is written as host:port, the same form parse_listen_address reads back.
  o.set("listen", listen_host + ":" + std::to_string(listen_port));
  o.set("svc_conf", svc_conf);
  o.set("module_dir", module_dir);
  o.set("threads", threads);
  o.set("queue", queue);
  Object m;
  for (auto& e : methods) m.set(e.first, e.second);
  o.set("methods", std::move(m));
  json_spirit::Array ih;
  for (auto& n : instance_handlers) ih.push_back(n);
  o.set("instance_handlers", std::move(ih));
  o.set("access_key", access_key);
  o.set("node_access_key", node_access_key);
  o.set("on_backupd", on_backupd);
  o.set("job_creator", job_creator);
  o.set("backupd", backupd);
  o.set("job_stop_grace", job_stop_grace);
  return o;
}

bool Agent_Config::load(const std::string& file, std::string& error) {
  path = file;
  // Defaults are set before reading, so keys absent from the file keep them.
  svc_conf = Path_Conf(Path_Conf::CONF_BASE, false, "svc.conf", 0750).str();
  methods = {{"cnware.login", "JSON_RPC_CNware_Login_Handler"},
             {"cnware.list", "JSON_RPC_CNware_List_Handler"}};
  instance_handlers = {"CNware_Instance_Handler"};

  std::string text;
  // Any read failure other than a missing file is fatal and reports the system error.
  if (!read_all(file, text, false)) {
    if (errno != ENOENT) {
      error = "cannot read '" + file + "': " + strerror(errno);
      return false;
    }
    size_t slash = file.rfind('/');
    if (slash != std::string::npos && !Path_Conf::make_dirs(file.substr(0, slash), 0750)) {
      error = "cannot create the directory of '" + file + "'";
      return false;
    }
    // A missing file is created with to_object() of the defaults, including the fields this
    // function does not set, and the load then succeeds.
    if (!write_file_atomic(file, json_spirit::write_formatted(Value(to_object())) + "\n", 0640)) {
      error = "cannot write '" + file + "'";
      return false;
    }
    VLOG_INFO("Wrote the default configuration '%s'\n", file.c_str());
    return true;
  }
  Value v;
  std::string perr;
  // The file must hold a single JSON object. Any other value is refused with "wrong kind" when the
  // parser gave no reason.
  if (!json_spirit::read(text, v, &perr) || v.type() != json_spirit::obj_type) {
    error = "'" + file + "' is not a JSON object: " + (perr.empty() ? "wrong kind" : perr);
    return false;
  }
  const Object& o = v.get_obj();
  try {
    std::string listen;
    if (json_spirit::object_get(o, "listen", listen) &&
        !parse_listen_address(listen, listen_host, listen_port))
      throw std::runtime_error("\"listen\" is not host:port: " + listen);
    json_spirit::object_get(o, "svc_conf", svc_conf);
    json_spirit::object_get(o, "module_dir", module_dir);
    json_spirit::object_get(o, "threads", threads);
    json_spirit::object_get(o, "queue", queue);
    if (threads < 1 || threads > 256) throw std::runtime_error("\"threads\" must be 1..256");
    if (queue < 1) throw std::runtime_error("\"queue\" must be positive");
    // A "methods" object replaces the default map entirely. A non-string value makes get_str
    // throw, and the catch below reports it against the file.
    if (const Object* m = json_spirit::object_get_object(o, "methods")) {
      methods.clear();
      for (auto& e : *m) methods[e.first] = e.second.get_str();
    }
    // Likewise, "instance_handlers" replaces the defaults, and every entry must be a string.
    if (const json_spirit::Array* a = json_spirit::object_get_array(o, "instance_handlers")) {
      instance_handlers.clear();
      for (auto& e : *a) instance_handlers.push_back(e.get_str());
    }
    json_spirit::object_get(o, "access_key", access_key);
    json_spirit::object_get(o, "node_access_key", node_access_key);
    json_spirit::object_get(o, "on_backupd", on_backupd);
    json_spirit::object_get(o, "job_creator", job_creator);
    json_spirit::object_get(o, "backupd", backupd);
    json_spirit::object_get(o, "job_stop_grace", job_stop_grace);
    // An empty "job_creator" is refused because the job service needs a service to create jobs.
    if (job_creator.empty()) throw std::runtime_error("\"job_creator\" must name a service");
    if (job_stop_grace < 0 || job_stop_grace > 3600)
      throw std::runtime_error("\"job_stop_grace\" must be 0..3600 seconds");
    std::string host, why;
    uint16_t port = 0;
    bool ssl = false;
    // "backupd" is checked only when set; its parse error is reported as given.
    if (!backupd.empty() && !WebSocket_Options::parse(backupd, host, port, ssl, &why))
      throw std::runtime_error("\"backupd\": " + why);
  } catch (const std::exception& e) {
    error = "'" + file + "': " + e.what();
    return false;
  }
  return true;
}

std::string Agent_Config::storage_url() const {
  std::string text = backupd;
  // "backupd" takes precedence; the environment is read only when the file leaves it empty.
  if (text.empty())
    if (const char* env = getenv("CORVANTA_BACKUPD")) text = env;
  std::string host;
  uint16_t port = 0;
  bool ssl = false;
  // An empty or unparsable address yields "", which the agent's callers treat as no storage
  // service configured.
  if (text.empty() || !WebSocket_Options::parse(text, host, port, ssl)) return "";
  return std::string(ssl ? "https://" : "http://") + format_host_port(host, port);
}

std::string Agent_Config::resolved_module_dir() const {
  // Order: the file's "module_dir", then a non-empty CORVANTA_MODULE_DIR, then the build
  // directory, then the installed lib directory.
  if (!module_dir.empty()) return module_dir;
  if (const char* env = getenv("CORVANTA_MODULE_DIR"))
    if (*env) return env;
  struct stat st;
  std::string build = CORVANTA_BUILD_MODULE_DIR;
  // The build directory is chosen only if libcnware.so actually exists there.
  if (stat((build + "/libcnware.so").c_str(), &st) == 0) return build;
  return Path_Conf::rooted(std::string(Path_Conf::INSTALL_BASE) + "/lib");
}

}  // namespace corvanta

// The agent's configuration: "agent.conf" (JSON) in the component's
// configuration directory, written with defaults on first start:
//   {"listen": "127.0.0.1:7780",          HTTP JSON-RPC address
//    "svc_conf": "<conf dir>/svc.conf",    module services and their arguments
//    "module_dir": "",                     where libcnware.so is (empty: built-in default)
//    "threads": 8, "queue": 256,           JSON-RPC worker pool
//    "methods": {"cnware.login": "JSON_RPC_CNware_Login_Handler", ...},
//    "instance_handlers": ["CNware_Instance_Handler"],
//    "access_key": "", "node_access_key": "", "on_backupd": false,
//    "job_creator": "CNware_Job_Creator",  the service that makes jobs
//    "backupd": "",                        storage service for job alerts ("HOST:PORT",
//                                          "http(s)://HOST:PORT"); "" = CORVANTA_BACKUPD
//                                          when set, else none: alerts are kept here
//    "job_stop_grace": 60}                 seconds runs get to end when the agent stops
// Read once at start-up; plain data.
#pragma once

#include "json/value.h"

#include <map>
#include <string>
#include <vector>

namespace corvanta {

struct Agent_Config {
  std::string path;
  std::string listen_host = "127.0.0.1";
  int listen_port = 7780;
  std::string svc_conf;
  std::string module_dir;
  int threads = 8;
  int queue = 256;
  std::map<std::string, std::string> methods;  // JSON-RPC method -> service name
  std::vector<std::string> instance_handlers;
  std::string access_key, node_access_key;
  bool on_backupd = false;
  std::string job_creator = "CNware_Job_Creator";
  std::string backupd;  // as written; storage_url() gives the URL in use
  int job_stop_grace = 60;

  // Defaults, then the file when it exists (written with defaults when not).
  // False with error set for an unreadable or invalid file.
  bool load(const std::string& file, std::string& error);
  json_spirit::Object to_object() const;
  // The module directory to search: module_dir, CORVANTA_MODULE_DIR, the
  // build tree's, then /opt/nexaris/corvanta/lib.
  std::string resolved_module_dir() const;
  // The storage service's base URL ("http(s)://host:port") from "backupd",
  // else CORVANTA_BACKUPD; "" when neither is set.
  std::string storage_url() const;
};

// Default location of agent.conf.
std::string default_agent_conf_path();
// The svc.conf written on first start.
std::string default_svc_conf_text();
// Where servants find the module's servant handlers, and what is written
// there when nothing is.
std::string default_servant_conf_path();
std::string default_servant_conf_text();
// "host:port" -> parts; false when it is not an address.
bool parse_listen_address(const std::string& text, std::string& host, int& port);

}  // namespace corvanta

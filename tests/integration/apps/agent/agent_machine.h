// start_agent_machine: corvanta-agent in a private root as the agent machine
// of a cnware-sim platform (its DMI names the machine "vm-agent-0001" of the
// default fixture), storing into a corvanta-backupd, with the simulator
// added as the platform "lab" (and its Ceph store when a Ceph user is
// given). Used by the backup suites and bench/job.
#pragma once

#include "host/framework/rsa.h"
#include "json/lookup.h"
#include "tests/integration/apps/agent/agent_process.h"

#include <memory>
#include <string>

struct Agent_Machine_Options {
  std::string backupd_url, backupd_key;
  int sim_port = 0;
  std::string ceph_user, ceph_key;  // the store "store-ceph" when the user is set
  std::string key_cache;            // see seed_agent_key_pair
  std::string servant_program;
};

// False with error set when any step fails.
inline bool start_agent_machine(const test_support::Temp_Root& root, const Agent_Machine_Options& o,
                                std::unique_ptr<Agent_Process>& agent, std::string& platform,
                                std::string& error) {
  using json_spirit::Array;
  using json_spirit::Object;
  using json_spirit::Value;
  if (!root.write("sys/class/dmi/id/product_name", "Winhong CNwareKvm\n") ||
      !root.write("sys/class/dmi/id/product_uuid", "VM-AGENT-0001\n"))
    return error = "cannot write the DMI files", false;
  if (!root.write(
          "etc/opt/nexaris/corvanta/agent/agent.conf",
          "{\"backupd\": \"" + o.backupd_url + "\", \"access_key\": \"" + o.backupd_key + "\"}\n"))
    return error = "cannot write agent.conf", false;
  seed_agent_key_pair(root.path(), o.key_cache);
  agent.reset(new Agent_Process(root.path()));
  agent->add_env("CORVANTA_SERVANT_PROGRAM=" + o.servant_program);
  if (!agent->start()) return error = "corvanta-agent did not start: " + agent->log(), false;
  Object k = agent->call("agent.pubkey", Value(Object()));
  const Value* result = json_spirit::object_get_value(k, "result");
  if (!result || result->type() != json_spirit::obj_type)
    return error = "agent.pubkey: " + Agent_Process::error_message(k), false;
  std::string pubkey = result->get_obj().at("public_key").get_str();
  auto encrypt = [&](const std::string& text, std::string& cipher) {
    std::string e;
    if (corvanta::rsa_encrypt_base64(pubkey, text, cipher, &e)) return true;
    error = "cannot encrypt for the agent: " + e;
    return false;
  };

  std::string password, ceph_key;
  if (!encrypt("Admin@123", password)) return false;
  Object p{{"name", "lab"}, {"host", "127.0.0.1"}, {"port", o.sim_port},
           {"ssl", false},  {"username", "admin"}, {"password", password}};
  Array storages;
  if (!o.ceph_user.empty()) {
    if (!encrypt(o.ceph_key, ceph_key)) return false;
    storages.push_back(Object{{"storage_uuid", "store-ceph"},
                              {"name", "ceph-cluster"},
                              {"type", "RBD"},
                              {"username", o.ceph_user},
                              {"password", ceph_key}});
  }
  p.set("storages", storages);
  Object r = agent->call("platform.add", Value(p));
  if (Agent_Process::error_code(r) != 0)
    return error = "platform.add: " + Agent_Process::error_message(r), false;
  platform = r.at("result").get_obj().at("uuid").get_str();
  return true;
}

// The world of the agent's job suites: corvanta-agent in a private root as
// an agent machine of the simulated platform (its DMI names the fixture's
// agent machine), loading libcnware.so's job creator, parsers and inventory
// handler from its default configuration; cnware-sim with the default
// fixture (RBD disks in the test Ceph cluster when there is one); a
// corvanta-backupd with one pool; the platform "lab" added with its Ceph
// storage record. Also the calls the suites make: agent methods, jobs run to
// their end, and the command line. One world per suite; not thread-safe.
#pragma once

#include "host/framework/rsa.h"
#include "tests/integration/apps/agent/agent_machine.h"
#include "tests/integration/apps/agent/agent_process.h"
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"
#include "tests/integration/host/ceph/test_cluster.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include "json/read_write.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace agent_test {

namespace js = json_spirit;

struct World {
  explicit World(const std::string& name) : root(name) {}

  test_support::Temp_Root root;
  const corvanta::Test_Cluster* cluster = nullptr;
  std::unique_ptr<sim_test::Sim_Process> sim;
  std::unique_ptr<sim_test::Client> admin;
  storage_test::Backupd_Process backupd;
  corvanta::Pool_Info pool;
  std::unique_ptr<Agent_Process> agent;
  std::string pubkey;
  std::string platform;
  // Empty when everything started; else what did not (each test checks it,
  // so that a world that did not start fails its tests instead of skipping
  // them, as a failure in a suite's set-up would).
  std::string start_error;

  bool ceph() const { return cluster && cluster->ready; }

  std::string encrypt(const std::string& text) const {
    std::string cipher, error;
    EXPECT_TRUE(corvanta::rsa_encrypt_base64(pubkey, text, cipher, &error)) << error;
    return cipher;
  }

  void start() {
    try {
      start_i();
    } catch (const std::exception& e) {
      if (start_error.empty()) start_error = e.what();
    }
  }

  // The result of an agent method (the whole reply when it is an error).
  js::Object call(const std::string& method, const js::Value& params) const {
    return result_of(agent->call(method, params));
  }

  // Creates a job of definition and starts it on agent (the world's when
  // null); its id.
  std::string start_job(const js::Object& definition, Agent_Process* on = nullptr) const {
    if (!on) on = agent.get();
    js::Object c = result_of(on->call("job.create", js::Value(definition)));
    EXPECT_TRUE(c.count("id")) << js::write(js::Value(c));
    std::string id = c.count("id") ? c.at("id").get_str() : "";
    js::Object r = result_of(on->call("job.run", js::Value(js::Object{{"id", id}})));
    EXPECT_FALSE(r.count("error")) << js::write(js::Value(r));
    return id;
  }

  // Creates and runs a job of definition; its final status.
  js::Object run_job(const js::Object& definition) const { return wait_job(start_job(definition)); }

  // Waits (at most 5 minutes) for the job's run to end; its final status.
  js::Object wait_job(const std::string& id, Agent_Process* on = nullptr) const {
    if (!on) on = agent.get();
    js::Object s;
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      s = result_of(on->call("job.status", js::Value(js::Object{{"id", id}})));
    } while (s.count("running") && s.at("running").get_bool() &&
             std::chrono::steady_clock::now() < end);
    return s;
  }

  // Starts another agent in root as the platform's agent machine, with the
  // world's storage service and the simulator as the platform "lab".
  bool start_agent(const test_support::Temp_Root& in, std::unique_ptr<Agent_Process>& started,
                   std::string& platform_uuid, std::string& error) const {
    Agent_Machine_Options o;
    o.backupd_url = backupd.base_url;
    o.backupd_key = backupd.key;
    o.sim_port = sim->port();
    if (ceph()) {
      o.ceph_user = cluster->user;
      o.ceph_key = cluster->key;
    }
    o.key_cache = CORVANTA_TEST_KEY_CACHE;
    o.servant_program = CORVANTA_SERVANT_BIN;
    return start_agent_machine(in, o, started, platform_uuid, error);
  }

  // The result of a reply (the whole reply when it is an error).
  static js::Object result_of(const js::Object& r) {
    if (r.count("result") && r.at("result").type() == js::obj_type) return r.at("result").get_obj();
    return r;
  }

  // The command line against this agent.
  struct Cli_Result {
    int code;
    std::string out, err;
  };
  Cli_Result cli(const std::vector<std::string>& args) const {
    test_support::Process_Options o;
    o.args = {CORVANTA_CLI_BIN, "--agent", agent->address()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"CORVANTA_ROOT=" + root.path()};
    o.out = test_support::Output::CAPTURE;
    o.err = test_support::Output::CAPTURE;
    test_support::Process p;
    EXPECT_TRUE(p.start(o)) << p.error();
    EXPECT_TRUE(p.wait_for_exit(std::chrono::minutes(5)));
    return {p.exit_status(), p.output(), p.errors()};
  }

  // Names of the machines in a status's "cnware" history that did (or did
  // not) succeed.
  static std::set<std::string> history_names(const js::Object& status, bool succeeded) {
    std::set<std::string> names;
    const js::Value* result = js::object_get_value(status, "result");
    if (!result || result->type() != js::obj_type) return names;
    const js::Array* h = js::object_get_array(result->get_obj(), "cnware");
    if (!h) return names;
    for (const js::Value& v : *h)
      if (v.get_obj().at("succeed").get_bool() == succeeded)
        names.insert(v.get_obj().at("name").get_str());
    return names;
  }

  // The alerts of a status with that level and code.
  static std::vector<js::Object> alerts(const js::Object& status, int level, int code) {
    std::vector<js::Object> found;
    if (const js::Array* list = js::object_get_array(status, "alerts"))
      for (const js::Value& a : *list)
        if (a.get_obj().at("level").get_int() == level && a.get_obj().at("code").get_int() == code)
          found.push_back(a.get_obj());
    return found;
  }

 private:
  void start_i() {
    auto need = [this](bool ok, const std::string& what) {
      if (!ok && start_error.empty()) start_error = what;
      return ok;
    };
    cluster = &corvanta::Test_Cluster::get();
    std::vector<std::string> args = {"--task-delay-ms", "20"};
    if (ceph()) args.insert(args.end(), {"--ceph-conf", cluster->client_json});
    sim.reset(new sim_test::Sim_Process(args));
    admin.reset(new sim_test::Client(*sim));
    if (!need(backupd.start(), "corvanta-backupd did not start")) return;
    pool = backupd.create_pool("backups", false);
    if (!need(!pool.uuid.empty(), "cannot create a storage pool")) return;
    std::string error;
    if (!need(start_agent(root, agent, platform, error), error)) return;
    js::Object k = agent->call("agent.pubkey", js::Value(js::Object()));
    pubkey = k.at("result").get_obj().at("public_key").get_str();
  }
};

}  // namespace agent_test

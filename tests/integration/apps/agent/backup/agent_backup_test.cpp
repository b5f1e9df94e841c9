// Backup jobs of the CNware module through corvanta-agent: the agent runs
// as an agent machine of the simulated platform (its DMI names the agent
// machine), loads libcnware.so's job creator, parsers and inventory handler
// from its default configuration, and its servants back machines up into a
// real corvanta-backupd; RBD disks live in the test Ceph cluster.
#include "host/framework/rsa.h"
#include "tests/integration/apps/agent/agent_process.h"
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"
#include "tests/integration/host/ceph/test_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
namespace js = json_spirit;

namespace {

struct World {
  test_support::Temp_Root root{"agent-backup"};
  const corvanta::Test_Cluster* cluster = nullptr;
  std::unique_ptr<sim_test::Sim_Process> sim;
  std::unique_ptr<sim_test::Client> admin;
  storage_test::Backupd_Process backupd;
  corvanta::Pool_Info pool;
  std::unique_ptr<Agent_Process> agent;
  std::string pubkey;
  std::string platform;
};
World* world = nullptr;

std::string encrypt(const std::string& text) {
  std::string cipher, error;
  EXPECT_TRUE(corvanta::rsa_encrypt_base64(world->pubkey, text, cipher, &error)) << error;
  return cipher;
}

std::string ceph_conf_path() {
  const char* env = getenv("CORVANTA_CEPH_CONF");
  return env && *env ? env : world->cluster->dir + "/client.json";
}

class AgentBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    World& w = *world;
    w.cluster = &corvanta::Test_Cluster::get();
    std::vector<std::string> args = {"--task-delay-ms", "20"};
    if (w.cluster->ready) args.insert(args.end(), {"--ceph-conf", ceph_conf_path()});
    w.sim.reset(new sim_test::Sim_Process(args));
    w.admin.reset(new sim_test::Client(*w.sim));
    ASSERT_TRUE(w.backupd.start());
    w.pool = w.backupd.create_pool("backups", false);
    ASSERT_FALSE(w.pool.uuid.empty());
    // This agent runs inside the platform's agent machine.
    ASSERT_TRUE(w.root.write("sys/class/dmi/id/product_name", "Winhong CNwareKvm\n"));
    ASSERT_TRUE(w.root.write("sys/class/dmi/id/product_uuid", "VM-AGENT-0001\n"));
    ASSERT_TRUE(w.root.write("etc/opt/nexaris/corvanta/agent/agent.conf",
                             "{\"backupd\": \"" + w.backupd.base_url + "\", \"access_key\": \"" +
                                 w.backupd.key + "\"}\n"));
    seed_agent_key_pair(w.root.path(), CORVANTA_TEST_KEY_CACHE);
    w.agent.reset(new Agent_Process(w.root.path()));
    w.agent->add_env(std::string("CORVANTA_SERVANT_PROGRAM=") + CORVANTA_SERVANT_BIN);
    ASSERT_TRUE(w.agent->start()) << w.agent->log();
    Object k = w.agent->call("agent.pubkey", Value(Object()));
    w.pubkey = k.at("result").get_obj().at("public_key").get_str();

    Object p{{"name", "lab"}, {"host", "127.0.0.1"}, {"port", w.sim->port()},
             {"ssl", false},  {"username", "admin"}, {"password", encrypt("Admin@123")}};
    Array storages;
    if (w.cluster->ready)
      storages.push_back(Object{{"storage_uuid", "store-ceph"},
                                {"name", "ceph-cluster"},
                                {"type", "RBD"},
                                {"username", w.cluster->user},
                                {"password", encrypt(w.cluster->key)}});
    p.set("storages", storages);
    Object r = w.agent->call("platform.add", Value(p));
    ASSERT_EQ(0, Agent_Process::error_code(r)) << Agent_Process::error_message(r);
    w.platform = r.at("result").get_obj().at("uuid").get_str();
  }
  static void TearDownTestSuite() {
    if (world) world->agent.reset();
    delete world;
    world = nullptr;
  }

  static Object call(const std::string& method, const Value& params) {
    Object r = world->agent->call(method, params);
    if (r.count("result") && r.at("result").type() == js::obj_type) return r.at("result").get_obj();
    return r;
  }

  // Creates and runs a backup job; its final status.
  static Object run_job(const std::string& name, const Array& entries, const Object& options,
                        int subtype = 1) {
    Object def{{"name", name},
               {"type", 1},
               {"subtype", subtype},
               {"host_id", world->platform},
               {"agent", "agent-0001"},
               {"retry_count", 0},
               {"retry_interval", 0},
               {"max_seconds_retry", 60},
               {"target", Object{{"id", world->pool.uuid}, {"name", "backups"}}},
               {"source", Object{{"id", "resource-" + name}, {"name", name}, {"entries", entries}}},
               {"options", options}};
    Object c = call("job.create", Value(def));
    EXPECT_TRUE(c.count("id")) << js::write(Value(c));
    std::string id = c.count("id") ? c.at("id").get_str() : "";
    Object r = call("job.run", Value(Object{{"id", id}}));
    EXPECT_FALSE(r.count("error")) << js::write(Value(r));
    Object s;
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      s = call("job.status", Value(Object{{"id", id}}));
    } while (s.count("running") && s.at("running").get_bool() &&
             std::chrono::steady_clock::now() < end);
    return s;
  }

  static Object options(Object more = Object()) {
    Object o{{"channels", 2},
             {"parallel_vms", 2},
             {"parallel_vms_per_host", 2},
             {"parallel_disks_per_vm", 2},
             {"parallel_workers_per_disk", 2},
             {"compression", "lz4"},
             {"storage_reserved_percent", 0},
             {"storage_reserved_bytes", 0},
             {"reserve_snapshot", true}};
    for (auto& kv : more) o.set(kv.first, kv.second);
    return o;
  }

  static std::set<std::string> history_names(const Object& status, bool succeeded) {
    std::set<std::string> names;
    const Value* result = js::object_get_value(status, "result");
    if (!result || result->type() != js::obj_type) return names;
    const Array* h = js::object_get_array(result->get_obj(), "cnware");
    if (!h) return names;
    for (const Value& v : *h)
      if (v.get_obj().at("succeed").get_bool() == succeeded)
        names.insert(v.get_obj().at("name").get_str());
    return names;
  }
};

// Machines named by a host, a tag and a machine entry that overlap are each
// backed up once; the agent machine is never backed up; exclusions hold.
TEST_F(AgentBackup, OverlappingEntriesBackEachMachineUpOnceAndExclusionsHold) {
  Array entries{Object{{"id", "vm-web-01"}, {"name", "web-01"}, {"type", "VirtualMachine"}},
                Object{{"id", "host-1"}, {"name", "cnode-1"}, {"type", "HostSystem"}}};
  Object s = run_job("overlap", entries,
                     options(Object{{"exclusion", Array{"corvanta-*", "Corvanta-*", "db-*"}}}));
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  std::set<std::string> ok = history_names(s, true);
  // host-1 runs the agent machine (never backed up), web-01 and a machine
  // that the exclusions leave out.
  EXPECT_EQ(std::set<std::string>{"web-01"}, ok) << js::write(Value(s));
  EXPECT_TRUE(history_names(s, false).empty()) << js::write(Value(s));

  Object sets = call("catalog.sets", Value(Object{{"platform", "lab"}, {"vm", "web-01"}}));
  ASSERT_TRUE(sets.count("sets")) << js::write(Value(sets));
  EXPECT_EQ(1u, sets.at("sets").get_array().size()) << "one set per machine and run";
}

TEST_F(AgentBackup, UnknownEntryTypeRaisesItsAlertAndTheRestRuns) {
  if (!world->cluster->ready) GTEST_SKIP() << world->cluster->skip_reason;
  Array entries{Object{{"id", "x-1"}, {"name", "strange"}, {"type", "Datacenter"}},
                Object{{"id", "vm-ceph-01"}, {"name", "ceph-app-01"}, {"type", "VirtualMachine"}}};
  Object s = run_job("unknown-type", entries, options());
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_EQ(std::set<std::string>{"ceph-app-01"}, history_names(s, true));
  bool alerted = false;
  for (const Value& a : s.at("alerts").get_array()) {
    const Object& o = a.get_obj();
    if (o.at("level").get_int() == 7 && o.at("code").get_int() == 3) {
      alerted = true;
      EXPECT_EQ(js::write(Value(Array{"strange", "Datacenter"})), js::write(o.at("params")));
    }
  }
  EXPECT_TRUE(alerted) << js::write(Value(s));
}

}  // namespace

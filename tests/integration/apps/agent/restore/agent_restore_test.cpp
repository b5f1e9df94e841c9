// Restore jobs of the CNware module through corvanta-agent (an agent machine
// of the simulated platform) and its servants, and corvanta restore. Sets
// are committed to the catalog as a backup leaves them; a set whose stored
// pieces are missing makes every servant restore of it fail.
#include "host/storage/catalog.h"
#include "module/client/api_service.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/storage_pool.h"
#include "module/client/dto/storage_volume.h"
#include "module/servant/cnware_backup_set.h"
#include "tests/integration/apps/agent/agent_world.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "json/read_write.h"

#include <set>
#include <string>
#include <vector>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
namespace js = json_spirit;

namespace {

agent_test::World* world = nullptr;
cnware::API_Service* api = nullptr;

class AgentRestore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new agent_test::World("agent-restore");
    world->start();
    if (!world->start_error.empty()) return;
    api = new cnware::API_Service;
    cnware::Login_Info login;
    login.host = "127.0.0.1";
    login.port = static_cast<uint16_t>(world->sim->port());
    login.username = "admin";
    login.password = js::Secure_String("Admin@123");
    if (!api->init(login)) world->start_error = "the CNware client cannot log in";
    commit_broken_set("set-broken", "vm-web-01", "res-web");
  }
  static void TearDownTestSuite() {
    delete api;
    api = nullptr;
    if (world) world->agent.reset();
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->start_error.empty()) << "the world did not start: " << world->start_error;
  }

  // Stores bytes under path in the pool, as the storage service's own client
  // writes an object.
  static bool store_object(const std::string& path, const std::string& bytes) {
    httplib::Client c("127.0.0.1", world->backupd.port);
    httplib::Headers h{{"X-Access-Key", world->backupd.key}};
    auto r = c.Put("/d2/pools/v1/" + world->pool.uuid + "/objects/" + path, h, bytes,
                   "application/octet-stream");
    return r && r->status / 100 == 2;
  }

  // A set of the machine as it is now whose pieces hold no block image: a
  // restore of it fails when it reads them.
  static void commit_broken_set(const std::string& uuid, const std::string& vm_id,
                                const std::string& resource) {
    cnware::Domain vm;
    if (!api->query_domain(vm_id, vm)) {
      world->start_error = "cannot query " + vm_id;
      return;
    }
    cnware::CNware_Backup_Set set;
    set.set_machine(vm);
    for (const cnware::Disk& d : vm.disks) {
      set.disks.emplace_back(d, "");
      corvanta::Backup_Piece piece;
      piece.path = d.vol_id + "/0";
      piece.size = 4096;
      piece.object = d.vol_id;
      set.pieces.push_back(piece);
      if (!store_object("damaged/" + uuid + "/" + piece.path, std::string(4096, 'x'))) {
        world->start_error = "cannot store a piece of " + uuid;
        return;
      }
    }
    set.uuid = uuid;
    set.incarnation = uuid;
    set.name = "nightly";
    set.type = "full";
    set.uri = "damaged/" + uuid;
    set.host_uuid = world->platform;
    set.resource_uuid = resource;
    set.add_storage(world->pool.uuid, 4096, Object());
    set.start_time = set.end_time = time(nullptr) - 3600;
    corvanta::RESTful_Catalog_Operator catalog(world->backupd.base_url,
                                               js::Secure_String(world->backupd.key), 5);
    if (!catalog.commit(set)) world->start_error = "cannot commit " + uuid + ": " + catalog.error();
  }

  static Object options(Object more = Object()) {
    Object o{{"original_restore", false},   {"channels", 2},
             {"parallel_vms", 2},           {"parallel_vms_per_host", 2},
             {"parallel_disks_per_vm", 2},  {"parallel_workers_per_disk", 2},
             {"write_buffer_size", 8388608}};
    for (auto& kv : more) o.set(kv.first, kv.second);
    return o;
  }

  static Object restore_job(const std::string& name, int subtype, const std::string& resource,
                            const Array& entries, const Object& opts) {
    return world->run_job(
        Object{{"name", name},
               {"type", 2},
               {"subtype", subtype},
               {"host_id", world->platform},
               {"retry_count", 0},
               {"retry_interval", 0},
               {"max_seconds_retry", 60},
               {"source", Object{{"id", resource}, {"name", name}, {"entries", entries}}},
               {"options", opts}});
  }

  static Object entry(const std::string& set, const std::string& src, Object target = Object()) {
    Object vm_base{{"src_id", src}};
    if (!target.empty()) vm_base.set("target", target);
    return Object{{"catalog_uuid", set}, {"vm_base", vm_base}};
  }

  static bool machine_named(const std::string& name, cnware::Domain* vm = nullptr) {
    cnware::Domain d;
    bool found = api->query_domain_by_name(name, d);
    if (vm) *vm = d;
    return found;
  }

  // The names of every volume of every storage pool.
  static std::set<std::string> all_volumes() {
    std::set<std::string> names;
    std::vector<cnware::Storage_Pool> pools;
    EXPECT_TRUE(api->list_storage_pools(pools));
    for (const cnware::Storage_Pool& p : pools) {
      std::vector<cnware::Storage_Volume> volumes;
      EXPECT_TRUE(api->list_storage_volumes(p.id, volumes)) << p.name;
      for (const cnware::Storage_Volume& v : volumes) names.insert(p.name + "/" + v.name);
    }
    return names;
  }

  static size_t agent_disks() {
    cnware::Domain agent;
    EXPECT_TRUE(api->query_domain("vm-agent-0001", agent));
    return agent.disks.size();
  }
};

// A machine created for a restore whose servant fails is deleted with its
// volumes, and nothing stays attached to the agent machine; an existing
// machine of the same name is left alone under "ignore" and reported; a set
// the catalog does not hold raises its alert. The job fails.
TEST_F(AgentRestore, AFailedRestoreDeletesItsMachineAndLeavesTheRest) {
  size_t attached = agent_disks();
  std::set<std::string> volumes_before = all_volumes();
  cnware::Domain web;
  ASSERT_TRUE(machine_named("web-01", &web));
  Array entries{entry("set-broken", "vm-web-01", Object{{"vm_name", "web-broken"}}),
                entry("set-broken", "vm-web-01"), entry("no-such-set", "vm-db-01")};
  Object s = restore_job("restore-broken", 24, "res-web", entries,
                         options(Object{{"duplicate_vm", "ignore"}}));
  EXPECT_EQ("ERROR", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_TRUE(world->history_names(s, true).empty()) << js::write(Value(s));

  EXPECT_FALSE(machine_named("web-broken")) << "the created machine was deleted";
  EXPECT_EQ(volumes_before, all_volumes()) << "with its volumes";
  EXPECT_EQ(attached, agent_disks()) << "nothing stays attached to the agent machine";
  cnware::Domain still;
  ASSERT_TRUE(machine_named("web-01", &still));
  EXPECT_EQ(web.id, still.id) << "the machine of the same name is untouched";

  auto skipped = world->alerts(s, 5, 20);
  ASSERT_EQ(1u, skipped.size()) << js::write(Value(s));
  EXPECT_EQ(js::write(Value(Object{{"vms", Array{"web-01"}}})), js::write(skipped[0].at("params")));
  auto no_set = world->alerts(s, 7, 8);
  ASSERT_EQ(1u, no_set.size()) << js::write(Value(s));
  EXPECT_EQ(js::write(Value(Array{"no-such-set"})), js::write(no_set[0].at("params")));
}

// A protected resource: its disks are never restored into machines, and
// "overwrite" never replaces a machine; nothing is touched.
TEST_F(AgentRestore, AProtectedResourceIsRefused) {
  ASSERT_TRUE(world->backupd.client()->put("/d2/r/v2/resources/res-web",
                                           Value(Object{{"flags", Array{"protected"}}}), nullptr));
  cnware::Domain before;
  ASSERT_TRUE(machine_named("web-01", &before));
  Object disks = restore_job("restore-protected-disks", 23, "res-web",
                             Array{entry("set-broken", "vm-web-01",
                                         Object{{"vm_id", "vm-web-01"}, {"vm_name", "web-01"}})},
                             options());
  EXPECT_EQ("ERROR", disks["state_name"].get_str()) << js::write(Value(disks));
  Object vms =
      restore_job("restore-protected-vm", 24, "res-web", Array{entry("set-broken", "vm-web-01")},
                  options(Object{{"duplicate_vm", "overwrite"}}));
  EXPECT_EQ("ERROR", vms["state_name"].get_str()) << js::write(Value(vms));
  ASSERT_TRUE(world->backupd.client()->put("/d2/r/v2/resources/res-web",
                                           Value(Object{{"flags", Array()}}), nullptr));
  cnware::Domain after;
  ASSERT_TRUE(machine_named("web-01", &after));
  EXPECT_EQ(before.id, after.id);
  EXPECT_EQ(before.status, after.status);
  EXPECT_TRUE(world->history_names(disks, false).empty()) << "no servant ran";
  EXPECT_TRUE(world->history_names(vms, false).empty()) << "no servant ran";
}

// What corvanta restore refuses, before any job is created or any machine
// touched.
TEST_F(AgentRestore, CliRefusesClearly) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"restore", "lab", "set-broken"},
       1,
       "a machine named 'web-01' exists on platform lab; give --name NEW_NAME"},
      {{"restore", "lab", "set-broken", "--overwrite"},
       1,
       "confirm it on a terminal, or give --yes"},
      {{"restore", "lab", "no-such-set"}, 1, "no backup set 'no-such-set' on platform lab"},
      {{"restore", "lab", "--vm", "web-01", "--at", "2000-01-01"},
       1,
       "no backup set of machine 'web-01' was taken at or before"},
      {{"restore", "lab", "set-broken", "--overwrite", "--yes", "--disks", "nosuch"},
       1,
       "has no disk 'nosuch'"},
      {{"restore", "lab", "set-broken", "--name", "x", "--to-host", "no-host"},
       1,
       "no HostSystem named 'no-host'"},
      {{"restore", "lab", "set-broken", "--overwrite", "--name", "nobody", "--yes"},
       1,
       "no machine named 'nobody' on platform lab to restore over"},
      {{"restore", "lab", "--vm", "web-01"}, 2, "--vm needs either --latest or --at TIME"},
      {{"restore", "lab"}, 2, "give either a set id or --vm NAME"},
      {{"restore", "lab", "set-broken", "--disks", "a"}, 2, "use it with --overwrite"},
      {{"restore", "lab", "--vm", "web-01", "--at", "yesterday"}, 2, "--at needs a time"},
  };
  Object before = world->call("job.list", Value(Object()));
  for (const Case& c : cases) {
    auto r = world->cli(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(c.code, r.code) << line << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << line << "\n" << r.err;
  }
  EXPECT_EQ(js::write(Value(before)), js::write(Value(world->call("job.list", Value(Object())))))
      << "no job was created";
}

}  // namespace

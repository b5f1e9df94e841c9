// Restore jobs of the CNware module through corvanta-agent (an agent machine
// of the simulated platform) and its servants, and corvanta restore. Real
// backup jobs make the sets most tests restore, and every restored disk is
// compared with the simulator's checksum of its source disk taken right
// after the backup. A set committed to the catalog with pieces that hold no
// block image makes every servant restore of it fail.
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

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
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

  // A restore job's definition (on the world's platform when none is given).
  static Object restore_def(const std::string& name, int subtype, const std::string& resource,
                            const Array& entries, const Object& opts,
                            const std::string& platform = "") {
    return Object{{"name", name},
                  {"type", 2},
                  {"subtype", subtype},
                  {"host_id", platform.empty() ? world->platform : platform},
                  {"retry_count", 0},
                  {"retry_interval", 0},
                  {"max_seconds_retry", 60},
                  {"source", Object{{"id", resource}, {"name", name}, {"entries", entries}}},
                  {"options", opts}};
  }

  static Object restore_job(const std::string& name, int subtype, const std::string& resource,
                            const Array& entries, const Object& opts) {
    return world->run_job(restore_def(name, subtype, resource, entries, opts));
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

  // The checksums of a machine's disks, in its disk order.
  static std::vector<std::string> disk_sums(const cnware::Domain& vm) {
    std::vector<std::string> sums;
    for (const cnware::Disk& d : vm.disks) {
      sim_test::Reply r = world->admin->get("/sim/volumes/" + d.vol_id + "/checksum");
      EXPECT_EQ(200, r.status) << d.vol_id << ": " << r.body;
      sums.push_back(r.status == 200 ? r.obj().at("sha256").get_str() : "");
    }
    return sums;
  }
  static std::vector<std::string> disk_sums(const std::string& name) {
    cnware::Domain vm;
    EXPECT_TRUE(machine_named(name, &vm)) << name;
    return disk_sums(vm);
  }

  static void guest_write(const std::string& vol_id, uint64_t offset, char fill) {
    httplib::Client c("127.0.0.1", world->sim->port());
    auto r = c.Put("/sim/volumes/" + vol_id + "/data?offset=" + std::to_string(offset),
                   std::string(256 << 10, fill), "application/octet-stream");
    ASSERT_TRUE(r);
    ASSERT_EQ(200, r->status) << r->body;
  }

  // A machine's set and its disks' checksums taken right after the backup.
  struct Point {
    std::string set;
    std::vector<std::string> sums;
  };
  struct Backups {
    Point web_full, web_incr, ceph_full, ceph_incr;  // ceph_*: empty without Ceph
    std::string error;
  };

  // Runs a backup job of web-01 and ceph-app-01 (their ids in vms); the set
  // of each machine backed up, by id.
  static std::map<std::string, std::string> backup(const std::string& name,
                                                   const std::vector<std::string>& vms,
                                                   int subtype) {
    Array entries;
    for (const std::string& id : vms)
      entries.push_back(Object{{"id", id},
                               {"name", id == "vm-web-01" ? "web-01" : "ceph-app-01"},
                               {"type", "VirtualMachine"}});
    Object s = world->run_job(
        Object{{"name", name},
               {"type", 1},
               {"subtype", subtype},
               {"host_id", world->platform},
               {"retry_count", 0},
               {"retry_interval", 0},
               {"max_seconds_retry", 60},
               {"target", Object{{"id", world->pool.uuid}, {"name", "backups"}}},
               {"source", Object{{"id", "res-e2e"}, {"name", "e2e"}, {"entries", entries}}},
               {"options", Object{{"channels", 2},
                                  {"parallel_vms", 2},
                                  {"parallel_vms_per_host", 2},
                                  {"parallel_disks_per_vm", 2},
                                  {"parallel_workers_per_disk", 2},
                                  {"compression", "lz4"},
                                  {"storage_reserved_percent", 0},
                                  {"storage_reserved_bytes", 0},
                                  {"reserve_snapshot", true}}}});
    std::map<std::string, std::string> sets;
    const Value* result = js::object_get_value(s, "result");
    const Array* h = result && result->type() == js::obj_type
                         ? js::object_get_array(result->get_obj(), "cnware")
                         : nullptr;
    if (h)
      for (const Value& v : *h) {
        const Object& o = v.get_obj();
        if (o.at("succeed").get_bool() && o.count("set_uuid"))
          sets[o.at("vm_id").get_str()] = o.at("set_uuid").get_str();
      }
    return sets;
  }

  // web-01 (local and NFS disks) and, with Ceph, ceph-app-01 backed up in
  // full, then written by their guests and backed up incrementally; made
  // once for the suite, by the first test that needs it.
  static const Backups& backups() {
    static Backups b;
    static bool made = false;
    if (made) return b;
    made = true;
    std::vector<std::string> vms = {"vm-web-01"};
    if (world->ceph()) vms.push_back("vm-ceph-01");
    auto point = [&](const std::map<std::string, std::string>& sets, const std::string& vm,
                     Point& p) {
      auto it = sets.find(vm);
      if (it == sets.end()) {
        b.error = "no set of " + vm;
        return;
      }
      p.set = it->second;
      cnware::Domain d;
      if (!api->query_domain(vm, d)) b.error = "cannot query " + vm;
      p.sums = disk_sums(d);
    };
    auto full = backup("e2e-full", vms, 1);
    point(full, "vm-web-01", b.web_full);
    if (world->ceph()) point(full, "vm-ceph-01", b.ceph_full);
    guest_write("vol-web-01-data", 1 << 20, 'w');
    if (world->ceph()) {
      guest_write("vol-ceph-01-data", 0, 'c');
      guest_write("vol-ceph-01-data", 9 << 20, 'c');
    }
    auto incr = backup("e2e-incr", vms, 2);
    point(incr, "vm-web-01", b.web_incr);
    if (world->ceph()) point(incr, "vm-ceph-01", b.ceph_incr);
    if (b.error.empty() && b.web_full.sums == b.web_incr.sums)
      b.error = "the guest write did not change web-01";
    return b;
  }

  // Disks attached to the agent machine besides its own.
  static size_t attached_to_agent() { return agent_disks() - 1; }

  // The ids of every volume of every storage pool.
  static std::set<std::string> volume_ids() {
    std::set<std::string> ids;
    std::vector<cnware::Storage_Pool> pools;
    EXPECT_TRUE(api->list_storage_pools(pools));
    for (const cnware::Storage_Pool& p : pools) {
      std::vector<cnware::Storage_Volume> volumes;
      EXPECT_TRUE(api->list_storage_volumes(p.id, volumes)) << p.name;
      for (const cnware::Storage_Volume& v : volumes) ids.insert(v.id);
    }
    return ids;
  }

  static std::string history_of(const Object& status, const std::string& name, const char* key) {
    const Value* result = js::object_get_value(status, "result");
    if (!result || result->type() != js::obj_type) return "";
    if (const Array* h = js::object_get_array(result->get_obj(), "cnware"))
      for (const Value& v : *h)
        if (v.get_obj().at("name").get_str() == name) {
          const Value& x = v.get_obj().at(key);
          return x.type() == js::str_type ? x.get_str() : js::write(x);
        }
    return "";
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

// One job restores machines of several sets, two at a time, each into a new
// machine whose disks hold the bytes their source disks had when the set was
// taken: a full and an incremental of web-01 (local and NFS disks), and of
// ceph-app-01 (whose incremental stored only the changed blocks of its RBD
// images). The two restores of web-01 start together and want new volumes
// for the same source disks. The temporary boot volumes are gone and nothing
// stays attached to the agent machine.
TEST_F(AgentRestore, AJobRestoresMachinesOfSeveralSetsByteForByte) {
  const Backups& sets = backups();
  ASSERT_TRUE(sets.error.empty()) << sets.error;
  struct Case {
    const char* name;
    const char* source;
    const Point& at;
  } cases[] = {
      {"web-01-full", "vm-web-01", sets.web_full},
      {"web-01-incr", "vm-web-01", sets.web_incr},
      {"ceph-app-01-full", "vm-ceph-01", sets.ceph_full},
      {"ceph-app-01-incr", "vm-ceph-01", sets.ceph_incr},
  };
  Array entries;
  std::set<std::string> names;
  for (const Case& c : cases) {
    if (c.at.set.empty()) continue;  // no Ceph
    entries.push_back(entry(c.at.set, c.source, Object{{"vm_name", c.name}}));
    names.insert(c.name);
  }
  Object s = restore_job("restore-sets", 24, "res-e2e", entries, options());
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_EQ(names, world->history_names(s, true)) << js::write(Value(s));
  for (const Case& c : cases) {
    if (c.at.set.empty()) continue;
    SCOPED_TRACE(c.name);
    cnware::Domain vm;
    ASSERT_TRUE(machine_named(c.name, &vm));
    EXPECT_EQ(c.at.sums, disk_sums(vm)) << "every disk as it was backed up, and no other";
  }
  EXPECT_EQ(0u, attached_to_agent());
}

// The job's rule for a machine of the same name, through real restores:
// "ignore" leaves it and reports its name, "timestamp" restores beside it
// under its name and the time, "overwrite" puts it in the recycle bin and
// restores a new machine of that name.
TEST_F(AgentRestore, DuplicateNamesFollowTheJobsRule) {
  const Backups& sets = backups();
  ASSERT_TRUE(sets.error.empty()) << sets.error;
  Array to_dup{entry(sets.web_full.set, "vm-web-01", Object{{"vm_name", "web-01-dup"}})};
  Object first = restore_job("restore-dup", 24, "res-e2e", to_dup, options());
  ASSERT_EQ("COMPLETED", first["state_name"].get_str()) << js::write(Value(first));
  cnware::Domain existing;
  ASSERT_TRUE(machine_named("web-01-dup", &existing));

  Object s = restore_job("restore-dup-ignore", 24, "res-e2e", to_dup,
                         options(Object{{"duplicate_vm", "ignore"}}));
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_TRUE(world->history_names(s, true).empty() && world->history_names(s, false).empty())
      << js::write(Value(s));
  auto skipped = world->alerts(s, 5, 20);
  ASSERT_EQ(1u, skipped.size()) << js::write(Value(s));
  EXPECT_EQ(js::write(Value(Object{{"vms", Array{"web-01-dup"}}})),
            js::write(skipped[0].at("params")));
  cnware::Domain now;
  ASSERT_TRUE(machine_named("web-01-dup", &now));
  EXPECT_EQ(existing.id, now.id);

  s = restore_job("restore-dup-timestamp", 24, "res-e2e", to_dup,
                  options(Object{{"duplicate_vm", "timestamp"}}));
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  std::set<std::string> names = world->history_names(s, true);
  ASSERT_EQ(1u, names.size()) << js::write(Value(s));
  std::string stamped = *names.begin();
  EXPECT_TRUE(std::regex_match(stamped, std::regex("web-01-dup_[0-9]{8}_[0-9]{6}"))) << stamped;
  EXPECT_EQ(sets.web_full.sums, disk_sums(stamped));
  ASSERT_TRUE(machine_named("web-01-dup", &now));
  EXPECT_EQ(existing.id, now.id);

  s = restore_job("restore-dup-overwrite", 24, "res-e2e", to_dup,
                  options(Object{{"duplicate_vm", "overwrite"}}));
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_EQ(std::set<std::string>{"web-01-dup"}, world->history_names(s, true));
  ASSERT_TRUE(machine_named("web-01-dup", &now));
  EXPECT_NE(existing.id, now.id);
  cnware::Domain old;
  EXPECT_FALSE(api->query_domain(existing.id, old)) << "the machine it replaced is gone";
  EXPECT_EQ(sets.web_full.sums, disk_sums(now));
}

// An agent machine without a free disk slot: the machine whose restore
// mounts two volumes is created, never scheduled, reported with its alert
// [its id, 2, 0] and deleted with its volumes at the end; a machine on Ceph
// alone is still restored. With the alerts of a name left by "ignore" and
// of a set the catalog does not hold, each under its level and code, the
// job fails.
TEST_F(AgentRestore, EachRestoreAlertHasItsIdAndAnUnscheduledMachineIsDeleted) {
  const Backups& sets = backups();
  ASSERT_TRUE(sets.error.empty()) << sets.error;
  test_support::Temp_Root root("agent-restore-no-slots");
  for (char c = 'a'; c < 'a' + 20; ++c)
    ASSERT_TRUE(root.mkdir(std::string("sys/block/vd") + c + "/device"));
  std::unique_ptr<Agent_Process> agent;
  std::string platform, error;
  ASSERT_TRUE(world->start_agent(root, agent, platform, error)) << error;
  std::set<std::string> volumes_before = volume_ids();

  Array entries{entry(sets.web_full.set, "vm-web-01", Object{{"vm_name", "web-01-no-slot"}}),
                entry(sets.web_full.set, "vm-web-01"), entry("no-such-set", "vm-web-01")};
  if (world->ceph())
    entries.push_back(
        entry(sets.ceph_incr.set, "vm-ceph-01", Object{{"vm_name", "ceph-app-01-slotless"}}));
  Object s = world->wait_job(
      world->start_job(restore_def("restore-no-slots", 24, "res-e2e", entries,
                                   options(Object{{"duplicate_vm", "ignore"}}), platform),
                       agent.get()),
      agent.get());
  EXPECT_EQ("ERROR", s["state_name"].get_str()) << js::write(Value(s));

  auto no_slot = world->alerts(s, 7, 19);
  ASSERT_EQ(1u, no_slot.size()) << js::write(Value(s));
  const Array& p = no_slot[0].at("params").get_array();
  ASSERT_EQ(3u, p.size());
  EXPECT_EQ("[2,0]", js::write(Value(Array{p[1], p[2]})));
  cnware::Domain gone;
  EXPECT_FALSE(api->query_domain(p[0].get_str(), gone)) << "the machine made for it is deleted";
  EXPECT_FALSE(machine_named("web-01-no-slot"));
  auto same_name = world->alerts(s, 5, 20);
  ASSERT_EQ(1u, same_name.size()) << js::write(Value(s));
  EXPECT_EQ(js::write(Value(Object{{"vms", Array{"web-01"}}})),
            js::write(same_name[0].at("params")));
  auto no_set = world->alerts(s, 7, 8);
  ASSERT_EQ(1u, no_set.size()) << js::write(Value(s));
  EXPECT_EQ(js::write(Value(Array{"no-such-set"})), js::write(no_set[0].at("params")));

  std::set<std::string> volumes_kept;
  if (world->ceph()) {
    EXPECT_EQ(std::set<std::string>{"ceph-app-01-slotless"}, world->history_names(s, true));
    cnware::Domain vm;
    ASSERT_TRUE(machine_named("ceph-app-01-slotless", &vm));
    EXPECT_EQ(sets.ceph_incr.sums, disk_sums(vm));
    for (const cnware::Disk& d : vm.disks) volumes_kept.insert(d.vol_id);
  }
  std::set<std::string> made;
  for (const std::string& id : volume_ids())
    if (!volumes_before.count(id)) made.insert(id);
  EXPECT_EQ(volumes_kept, made) << "only the restored machine's volumes are new";
}

// A job cancelled while the first of its machines is being written (one
// machine at a time) ends CANCELED: every machine it created whose restore
// did not finish is deleted with its volumes, and nothing stays attached to
// the agent machine.
TEST_F(AgentRestore, ACancelMidRestoreLeavesNothingAttachedAndNoCreatedMachine) {
  const Backups& sets = backups();
  ASSERT_TRUE(sets.error.empty()) << sets.error;
  std::set<std::string> volumes_before = volume_ids();
  const std::vector<std::string> names = {"cancel-a", "cancel-b", "cancel-c"};
  Array entries;
  for (const std::string& n : names)
    entries.push_back(entry(sets.web_full.set, "vm-web-01", Object{{"vm_name", n}}));
  std::string id = world->start_job(
      restore_def("restore-cancel", 24, "res-e2e", entries, options(Object{{"parallel_vms", 1}})));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (attached_to_agent() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(0u, attached_to_agent()) << "no volume was attached for a restore";
  Object c = world->call("job.cancel", Value(Object{{"id", id}}));
  ASSERT_FALSE(c.count("error")) << js::write(Value(c));

  Object s = world->wait_job(id);
  EXPECT_EQ("CANCELED", s["state_name"].get_str()) << js::write(Value(s));
  std::set<std::string> done = world->history_names(s, true);
  EXPECT_LT(done.size(), names.size()) << js::write(Value(s));
  std::set<std::string> volumes_kept;
  for (const std::string& n : names) {
    cnware::Domain vm;
    bool there = machine_named(n, &vm);
    EXPECT_EQ(done.count(n) == 1, there) << n;
    for (const cnware::Disk& d : vm.disks) volumes_kept.insert(d.vol_id);
  }
  std::set<std::string> made;
  for (const std::string& v : volume_ids())
    if (!volumes_before.count(v)) made.insert(v);
  EXPECT_EQ(volumes_kept, made) << "no volume of an unfinished restore stays";
  EXPECT_EQ(0u, attached_to_agent());
}

// corvanta restore as a new machine and in place: each machine's disks end
// with the bytes they had when the set was taken; in place, over the same
// machine, a guest write made after the backup is undone and the machine
// runs again.
TEST_F(AgentRestore, CliRestoresAsANewMachineAndInPlaceByteForByte) {
  const Backups& sets = backups();
  ASSERT_TRUE(sets.error.empty()) << sets.error;
  auto r = world->cli({"restore", "lab", sets.web_full.set, "--name", "web-01-cli"});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("as new machine web-01-cli")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("COMPLETED: 1 machine restored, 0 not")) << r.out;
  EXPECT_EQ(sets.web_full.sums, disk_sums("web-01-cli"));

  guest_write("vol-web-01-sys", 0, 'g');
  cnware::Domain before;
  ASSERT_TRUE(machine_named("web-01", &before));
  ASSERT_NE(sets.web_incr.sums, disk_sums(before));
  r = world->cli({"restore", "lab", sets.web_incr.set, "--overwrite", "--yes"});
  EXPECT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("over machine web-01")) << r.out;
  cnware::Domain after;
  ASSERT_TRUE(machine_named("web-01", &after));
  EXPECT_EQ(before.id, after.id);
  EXPECT_EQ(sets.web_incr.sums, disk_sums(after));
  EXPECT_EQ(cnware::VM_Status::RUNNING, after.status);
  EXPECT_EQ(0u, attached_to_agent());
}

}  // namespace

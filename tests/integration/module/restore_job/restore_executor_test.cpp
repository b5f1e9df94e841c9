// The restore executor in this process, on a job run of its own, against a
// real cnware-sim (default fixture) and corvanta-backupd. The host's
// "cnware.query" is answered by a local dispatcher with the simulator's
// login; this process is the fixture's agent machine (DMI under a private
// CORVANTA_ROOT, the mount limit opened as the inventory handler opens it).
// Catalog sets are made from the simulator's machines and committed to the
// storage service, as a backup would leave them. Servants are not run here:
// the agent's end-to-end suites do that.
#include "module/job/restore_executor.h"
#include "host/framework/global_json_rpc.h"
#include "host/framework/host_manager.h"
#include "host/framework/job.h"
#include "host/framework/rsa.h"
#include "host/framework/yajl_handler.h"
#include "host/log_capture.h"
#include "host/storage/catalog.h"
#include "host/storage/json_client.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"
#include "json/read_write.h"
#include "module/client/api_service.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/storage_volume.h"
#include "module/job/mount_limit_manager.h"
#include "module/job/parser.h"
#include "module/job_def/job_json_parser.h"
#include "module/models/task/task_base.h"
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace js = json_spirit;
using corvanta::Log_Capture;
using js::Array;
using js::Object;
using js::Value;

// The platform id goes into the committed sets, the job's host_id and the dispatcher's answer.
// AGENT_VM is the machine this process presents itself as, and it comes back as agent_vm_id from
// the options.
constexpr const char* PLATFORM = "platform-1";
constexpr const char* AGENT_VM = "vm-agent-0001";

// One instance serves the whole suite. start_error keeps the first setup failure, so each test
// stops in SetUp with that reason instead of running against a half-started world.
struct World {
  test_support::Temp_Root root{"restore-executor"};
  std::unique_ptr<sim_test::Sim_Process> sim;
  storage_test::Backupd_Process backupd;
  cnware::API_Service api;
  std::string password_cipher;
  std::string start_error;
};
// A global because the dispatcher lambda captures nothing and reads the simulator's port and the
// password cipher through it.
World* world = nullptr;

cnware::Login_Info sim_login() {
  cnware::Login_Info info;
  info.host = "127.0.0.1";
  info.port = static_cast<uint16_t>(world->sim->port());
  info.username = "admin";
  info.password = js::Secure_String("Admin@123");
  return info;
}

// The executor with its steps in reach of the tests.
class Test_Executor : public cnware::Restore_Executor {
 public:
  using Restore_Executor::create_vm;
  using Restore_Executor::delete_residual_vms;
  using Restore_Executor::handle_duplicate_name;
  using Restore_Executor::resolve_entry;
  using Restore_Executor::Restore_Executor;
  // Exposes the executor's protected job pointer, so tests can read the run's alerts.
  corvanta::Job* job() const { return job_; }
};

class RestoreExecutor : public ::testing::Test {
 protected:
  // The order matters. The root variable comes first; then the simulator, the client login and the
  // backup service; then the DMI files, the mount limit and the key. The storage endpoints and the
  // dispatcher follow, and the catalog sets are committed last, since they need both the logged-in
  // client and the backup service.
  static void SetUpTestSuite() {
    world = new World;
    World& w = *world;
    // Records only the first failure's text and returns `ok` unchanged, so each `||` chain stops
    // at the first step that fails.
    auto need = [&w](bool ok, const std::string& what) {
      if (!ok && w.start_error.empty()) w.start_error = what;
      return ok;
    };
    // Points the host code at the temporary root, so the DMI files written below are the ones it
    // reads.
    setenv("CORVANTA_ROOT", w.root.path().c_str(), 1);
    try {
      // Starting the simulator can throw. The exception's text becomes start_error, and the rest
      // of setup is skipped.
      w.sim.reset(new sim_test::Sim_Process({"--task-delay-ms", "10"}));
    } catch (const std::exception& e) {
      w.start_error = e.what();
      return;
    }
    if (!need(w.api.init(sim_login()), "the CNware client cannot log in") ||
        !need(w.backupd.start(), "corvanta-backupd did not start"))
      return;
    // This process runs inside the fixture's agent machine.
    if (!need(w.root.write("sys/class/dmi/id/product_name", "Winhong CNwareKvm\n") &&
                  w.root.write("sys/class/dmi/id/product_uuid", "VM-AGENT-0001\n"),
              "cannot write the DMI files"))
      return;
    // The slot count is set before the limit is opened. The 20 shows up later as
    // max_avail_mount_disks.
    cnware::Mount_Limit_Manager::instance()->max_slots(20);
    if (!need(cnware::Mount_Limit_Manager::instance()->open(), "cannot open the mount limit"))
      return;
    corvanta::Host_Manager* host = corvanta::Host_Manager::instance();
    std::string pub;
    // The admin password is encrypted with this host's public key. The dispatcher hands out the
    // cipher, and the options test reads the plain password back from Restore_Params, so the
    // executor decrypts it with the host's key.
    if (!need(host->ensure_rsa_key(2048) && host->rsa_pubkey(pub), "no RSA key") ||
        !need(corvanta::rsa_encrypt_base64(pub, "Admin@123", w.password_cipher),
              "cannot encrypt the password"))
      return;
    host->set_access_key(w.backupd.key);
    corvanta::WebSocket_Options::instance().set("127.0.0.1", static_cast<uint16_t>(w.backupd.port),
                                                false);
    corvanta::Upstream_JSON_RESTful_Client::instance().reset(
        "127.0.0.1", static_cast<uint16_t>(w.backupd.port), false);
    corvanta::Upstream_JSON_RESTful_Client::instance().set_access_key(
        js::Secure_String(w.backupd.key));
    // Stands in for the host's JSON-RPC. A "host" query returns the simulator's connection with
    // the encrypted password; any other type returns an empty "rows" list. The reply echoes the
    // request's id.
    corvanta::set_global_json_rpc_dispatcher([](const Object& request) {
      const Object& params = request.at("params").get_obj();
      Value result;
      if (params.at("type").get_str() == "host")
        result =
            Object{{"uuid", PLATFORM}, {"host", "127.0.0.1"}, {"port", world->sim->port()},
                   {"ssl", false},     {"username", "admin"}, {"password", world->password_cipher}};
      else
        result = Object{{"rows", Array()}};
      return Object{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", result}};
    });
    // One set per machine, each under its own resource id. Tests pick the resource through
    // `ready`, with res-web as the default.
    commit_set("set-web-1", "vm-web-01", "res-web");
    commit_set("set-db-1", "vm-db-01", "res-db");
    commit_set("set-ceph-1", "vm-ceph-01", "res-ceph");
  }

  // The dispatcher is removed before the world is deleted, since it dereferences `world`.
  static void TearDownTestSuite() {
    corvanta::set_global_json_rpc_dispatcher(nullptr);
    cnware::Mount_Limit_Manager::close_instance();
    corvanta::Host_Manager::instance()->reset();
    delete world;
    world = nullptr;
    unsetenv("CORVANTA_ROOT");
  }

  void SetUp() override {
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->start_error.empty()) << "the world did not start: " << world->start_error;
  }
  // Completes the run of every job made during the test.
  void TearDown() override {
    for (auto& j : jobs_) j->complete();
  }

  // A catalog set of the machine as the simulator holds it now.
  static void commit_set(const std::string& uuid, const std::string& vm_id,
                         const std::string& resource) {
    // A failed query or commit goes into start_error, so every later test stops in SetUp with that
    // reason.
    cnware::Domain vm;
    if (!world->api.query_domain(vm_id, vm)) {
      world->start_error = "cannot query " + vm_id;
      return;
    }
    cnware::CNware_Backup_Set set;
    set.set_machine(vm);
    for (const cnware::Disk& d : vm.disks) set.disks.emplace_back(d, "");
    set.uuid = uuid;
    set.name = "nightly";
    set.type = "full";
    set.host_uuid = PLATFORM;
    set.resource_uuid = resource;
    // The start and end of the set share the current time.
    set.start_time = set.end_time = time(nullptr);
    corvanta::RESTful_Catalog_Operator catalog(world->backupd.base_url,
                                               js::Secure_String(world->backupd.key), 5);
    if (!catalog.commit(set)) world->start_error = "cannot commit " + uuid + ": " + catalog.error();
  }

  // Every option that resolve_options needs; the options test shows that leaving out
  // original_restore fails. Keys in `more` replace or add to these.
  static Object default_options(Object more = Object()) {
    Object o{{"original_restore", false},   {"channels", 2},
             {"parallel_vms", 2},           {"parallel_vms_per_host", 2},
             {"parallel_disks_per_vm", 2},  {"parallel_workers_per_disk", 2},
             {"write_buffer_size", 8388608}};
    for (auto& kv : more) o.set(kv.first, kv.second);
    return o;
  }

  // A restore job with an open run, its source and options parsed as the
  // agent parses them.
  corvanta::Job* make_job(int subtype, const Array& entries, const Object& options,
                          const std::string& resource = "res-web") {
    // The job id and the run id both take the count of jobs made so far in this test, so each job
    // of a test differs.
    std::string id = "restore-" + std::to_string(jobs_.size() + 1);
    Object source{{"id", resource}, {"name", "restore"}, {"entries", entries}};
    Object def{{"id", id},
               {"uid", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
               {"name", id},
               {"type", 2},
               {"subtype", subtype},
               {"host_id", PLATFORM},
               {"max_seconds_retry", 30},
               {"source", source},
               {"options", options}};
    corvanta::Job_Definition d;
    std::string error;
    // The definition is loaded first. The source and options are then written back to JSON text
    // and fed through the same streaming parsers the agent uses, and the results are attached.
    EXPECT_TRUE(d.load(def, error)) << error;
    Job_Source_Parser<cnware::Job_Source_Result> src;
    Job_JSON_Parser<cnware::Job_Options_Result> opts;
    EXPECT_TRUE(corvanta::feed_yajl_handler(js::write(Value(source)), src, error)) << error;
    EXPECT_TRUE(corvanta::feed_yajl_handler(js::write(Value(options)), opts, error)) << error;
    EXPECT_TRUE(d.set_source(src.result()));
    EXPECT_TRUE(d.set_options(opts.result()));
    corvanta::Job_Ptr job(new corvanta::Job(d));
    // A run must be open, because the executor records alerts and results on it.
    EXPECT_TRUE(job->begin_run("11111111-2222-4333-8444-55555555555" + std::to_string(jobs_.size()),
                               nullptr));
    jobs_.push_back(job);
    return job.get();
  }

  // An executor past init and the options, ready to resolve entries.
  std::unique_ptr<Test_Executor> ready(int subtype, const Array& entries,
                                       Object options = default_options(),
                                       const std::string& resource = "res-web") {
    // Both init and resolve_options are expected to succeed, leaving an executor ready for
    // resolve_entries.
    std::unique_ptr<Test_Executor> e(
        new Test_Executor(make_job(subtype, entries, options, resource)));
    EXPECT_TRUE(e->init());
    EXPECT_TRUE(e->resolve_options());
    return e;
  }

  // Copies the lookup's result into `vm` even when nothing was found, so the caller must check the
  // return value.
  static bool machine_named(const std::string& name, cnware::Domain* vm = nullptr) {
    cnware::Domain d;
    bool found = world->api.query_domain_by_name(name, d);
    if (vm) *vm = d;
    return found;
  }

  static bool volume_exists(const std::string& id) {
    cnware::Storage_Volume v;
    return world->api.query_storage_volume(id, v);
  }

  static js::Array alerts(corvanta::Job* job) { return job->run().alerts; }

  std::vector<corvanta::Job_Ptr> jobs_;
};

// The target is added only when given, and an entry without one keeps the set's values.
Object entry(const std::string& set, const std::string& src, Object target = Object()) {
  Object vm_base{{"src_id", src}};
  if (!target.empty()) vm_base.set("target", target);
  return Object{{"catalog_uuid", set}, {"vm_base", vm_base}};
}

// Whole machines restored as new ones: each entry's set is read from the
// catalog, a machine is created from it (the entry's name and host win) with
// only the temporary boot volume, and the entry then names the new machine;
// the weight counts its disks outside distributed pools. A set the catalog
// does not hold raises its alert; the agent machine is never a target. What
// the run created is deleted with its volumes when its restore did not
// succeed.
TEST_F(RestoreExecutor, EntriesFromSetsCreateTheirMachinesAndFailedOnesAreDeleted) {
  // Four entries: web-01 renamed onto host-2, ceph-01 renamed, one whose set does not exist, and
  // db-01 aimed at the agent machine.
  Array entries{
      entry("set-web-1", "vm-web-01", Object{{"vm_name", "web-restored"}, {"host_id", "host-2"}}),
      entry("set-ceph-1", "vm-ceph-01", Object{{"vm_name", "ceph-restored"}}),
      entry("no-such-set", "vm-db-01", Object{{"vm_name", "db-restored"}}),
      entry("set-db-1", "vm-db-01", Object{{"vm_id", AGENT_VM}, {"vm_name", "corvanta-agent"}})};
  auto e = ready(24, entries);
  Log_Capture logs;
  // The missing set fails the call, but the others are still handled: web and ceph remain, the
  // missing set is dropped, and the entry aimed at the agent machine is skipped without creating
  // anything.
  EXPECT_FALSE(e->resolve_entries()) << "the missing set fails its entry";
  EXPECT_TRUE(logs.contains("Failed to get CNware backup set no-such-set."));
  EXPECT_TRUE(logs.contains("Skip to restore to agent vm(vm-agent-0001)."));
  EXPECT_FALSE(machine_named("db-restored"));

  ASSERT_EQ(2u, e->entries().size());
  const cnware::Restore_Entry& web = e->entries()[0];
  ASSERT_TRUE(web.vm_base.tgt);
  EXPECT_EQ("web-restored", web.vm_base.tgt->vm_name);
  EXPECT_EQ("host-2", web.vm_base.tgt->host_id);
  EXPECT_EQ(2u, web.weight) << "both of web-01's disks are on mounted pools";
  const cnware::Restore_Entry& ceph = e->entries()[1];
  ASSERT_TRUE(ceph.vm_base.tgt);
  EXPECT_EQ(0u, ceph.weight) << "ceph-app-01's disks are written through Ceph";
  EXPECT_EQ("host-3", ceph.vm_base.tgt->host_id) << "the set's host when the entry names none";

  cnware::Domain vm;
  ASSERT_TRUE(machine_named("web-restored", &vm));
  EXPECT_EQ(web.vm_base.tgt->vm_id, vm.id);
  ASSERT_EQ(1u, vm.disks.size()) << "only the temporary boot volume";
  // The file name after the last '/'. rfind(prefix, 0) returns 0 only when the name starts with
  // the prefix.
  std::string boot_file = vm.disks[0].source_file.substr(vm.disks[0].source_file.rfind('/') + 1);
  EXPECT_EQ(0u, boot_file.rfind("Corvanta-tmp-boot-", 0)) << boot_file;
  // 1073741824 is 1 << 30, the boot volume's capacity.
  EXPECT_EQ(1073741824u, vm.disks[0].capacity);
  cnware::Domain source;
  ASSERT_TRUE(world->api.query_domain("vm-web-01", source));
  EXPECT_EQ(source.cpu.sockets, vm.cpu.sockets);
  EXPECT_EQ(source.memory.memory, vm.memory.memory);

  bool alerted = false;
  for (const Value& a : alerts(e->job())) {
    const Object& o = a.get_obj();
    // Searches the run's alerts for the one with level 7 and code 8, whose params must be exactly
    // the missing set's uuid.
    if (o.at("level").get_int() == 7 && o.at("code").get_int() == 8) {
      alerted = true;
      EXPECT_EQ(js::write(Value(Array{"no-such-set"})), js::write(o.at("params")));
    }
  }
  EXPECT_TRUE(alerted) << js::write(Value(alerts(e->job())));

  // web-restored's servant succeeds, ceph-restored's fails.
  auto result = [](const cnware::Restore_Entry& r, int code) {
    return Object{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"result", Object{{"code", code},
                                    {"storaged_size", 10},
                                    {"size", 20},
                                    {"set_size", 30},
                                    {"host_id", r.vm_base.tgt->host_id},
                                    {"host", "cnode"},
                                    {"vm_id", r.vm_base.tgt->vm_id},
                                    {"name", r.vm_base.tgt->vm_name},
                                    {"start_time", 0},
                                    {"end_time", 0}}}};
  };
  EXPECT_EQ(Task_Base::CODE_SUCCESS, e->handle_vm_result(result(web, 0)));
  EXPECT_EQ(Task_Base::CODE_FAILED, e->handle_vm_result(result(ceph, 1)));
  // Only the machine whose restore failed is kept as residual.
  EXPECT_EQ(std::set<std::string>{ceph.vm_base.tgt->vm_id}, e->residual_vms());

  cnware::Domain ceph_vm;
  ASSERT_TRUE(machine_named("ceph-restored", &ceph_vm));
  ASSERT_FALSE(ceph_vm.disks.empty());
  std::string boot_volume = ceph_vm.disks[0].vol_id;
  ASSERT_TRUE(volume_exists(boot_volume));
  // Deletes every residual machine with its volumes, boot volume included, and then empties the
  // set.
  e->delete_residual_vms();
  EXPECT_TRUE(e->residual_vms().empty());
  EXPECT_FALSE(machine_named("ceph-restored")) << "the failed restore's machine is gone";
  EXPECT_FALSE(volume_exists(boot_volume)) << "with its volumes";
  EXPECT_TRUE(machine_named("web-restored")) << "the restored machine stays";
  // Removes the restored machine, so later tests do not see it.
  world->api.delete_domain(vm.id, cnware::Delete_Domain_Type::RECYCLE_VM_AND_VOLUME);
}

// The duplicate-name rules against a machine that exists.
TEST_F(RestoreExecutor, DuplicateNamesFollowTheJobsRule) {
  // Expected results of handle_duplicate_name: 1 skips the name, 0 goes on, -1 is an error. An
  // empty rule acts as "ignore", and "rename" is not accepted. Overwrite refuses the agent
  // machine's name, and a name no machine holds goes on unchanged.
  struct Case {
    const char* rule;
    const char* name;
    int rc;
    const char* message;
  } cases[] = {
      {"", "web-01", 1, "Skip to create VM web-01, already exist."},
      {"ignore", "web-01", 1, "Skip to create VM web-01, already exist."},
      {"timestamp", "web-01", 0, nullptr},
      {"rename", "web-01", -1, "Invalid duplicate VM operation rename."},
      {"overwrite", "corvanta-agent", -1, "it is the agent VM"},
      {"overwrite", "no-such-machine", 0, nullptr},
  };
  for (const Case& c : cases) {
    auto e = ready(24, Array(), default_options(Object{{"duplicate_vm", c.rule}}));
    std::string name = c.name;
    Log_Capture logs;
    EXPECT_EQ(c.rc, e->handle_duplicate_name(name)) << c.rule << " " << c.name;
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message)) << c.rule;
    }
    // "web-01_" is 7 characters, followed by 15 for YYYYmmdd_HHMMSS. Index 7 + 8 = 15 is the
    // underscore between the date and the time.
    if (std::string(c.rule) == "timestamp") {
      // web-01_YYYYmmdd_HHMMSS
      ASSERT_EQ(std::string("web-01_").size() + 15, name.size()) << name;
      EXPECT_EQ(0u, name.rfind("web-01_", 0));
      EXPECT_EQ('_', name[7 + 8]) << name;
    } else if (c.rc == 0) {
      EXPECT_EQ(c.name, name);
    }
  }
  // The time is built with mktime from local fields, where tm_year counts from 1900, tm_mon from
  // 0, and tm_isdst -1 lets mktime choose. The result is formatted as name_YYYYmmdd_HHMMSS.
  EXPECT_EQ("web_20260102_030405", cnware::Restore_Executor::timestamped_name("web", [] {
              struct tm tm = {};
              tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 2;
              tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 5, tm.tm_isdst = -1;
              return mktime(&tm);
            }()));
}

// "overwrite" powers the running machine off and moves it to the recycle
// bin with its volumes kept; then a new machine takes the name. On a
// protected resource it refuses, and a refused machine fails the job even
// though its name is reported as skipped.
TEST_F(RestoreExecutor, OverwriteReplacesTheMachineUnlessTheResourceIsProtected) {
  // Marks res-prot as protected in the backup service, and the executor reads the flag for jobs on
  // that resource.
  Object body{{"flags", Array{"protected"}}};
  ASSERT_TRUE(world->backupd.client()->put("/d2/r/v2/resources/res-prot", Value(body), nullptr));
  {
    auto e = ready(24, Array{entry("set-web-1", "vm-web-01")},
                   default_options(Object{{"duplicate_vm", "overwrite"}}), "res-prot");
    EXPECT_TRUE(e->protected_flag());
    Log_Capture logs;
    EXPECT_FALSE(e->resolve_entries());
    EXPECT_TRUE(logs.contains("Skip restoring VM web-01, VM is protected."));
    EXPECT_TRUE(machine_named("web-01"));
    EXPECT_EQ(js::write(Value(Array{"web-01"})), js::write(Value(e->skipped_vms())));
  }
  {
    // A disk restore of a protected resource is refused as a whole.
    auto e = ready(23, Array{entry("set-web-1", "vm-web-01", Object{{"vm_id", "vm-web-01"}})},
                   default_options(), "res-prot");
    Log_Capture logs;
    EXPECT_FALSE(e->resolve_entries());
    EXPECT_TRUE(logs.contains("Failed to restore disks to VMs, VMs are protected"));
    EXPECT_TRUE(e->entries().empty());
  }
  cnware::Domain old_vm;
  ASSERT_TRUE(machine_named("db-01", &old_vm));
  // Overwriting db-01 in place on an unprotected resource: a new machine takes the name under a
  // new id, and it becomes the entry's target.
  auto e = ready(24, Array{entry("set-db-1", "vm-db-01")},
                 default_options(Object{{"duplicate_vm", "overwrite"}, {"original_restore", true}}),
                 "res-db");
  EXPECT_FALSE(e->protected_flag());
  ASSERT_TRUE(e->resolve_entries());
  ASSERT_EQ(1u, e->entries().size());
  cnware::Domain new_vm;
  ASSERT_TRUE(machine_named("db-01", &new_vm));
  EXPECT_NE(old_vm.id, new_vm.id);
  EXPECT_EQ(new_vm.id, e->entries()[0].vm_base.tgt->vm_id);
  for (const cnware::Disk& d : old_vm.disks)
    EXPECT_TRUE(volume_exists(d.vol_id)) << "the overwritten machine's volumes are kept";
}

// Options: the required ones, the limits, and what goes to the servant.
TEST_F(RestoreExecutor, OptionsAreReadWithinTheirLimits) {
  // Without original_restore the options cannot be resolved.
  Object missing = default_options();
  missing.erase("original_restore");
  {
    Test_Executor e(make_job(24, Array(), missing));
    Log_Capture logs;
    EXPECT_FALSE(e.resolve_options());
    EXPECT_TRUE(logs.contains("Failed to resolve CNware job options:"));
  }
  // Out-of-range values are clamped: 40 parallel machines become 16, 0 disks per machine become 1,
  // and a 1024-byte write buffer becomes 65536. The agent machine id comes from the DMI files, the
  // mount slots from the limit manager, and the port from the storage endpoint set in setup.
  Test_Executor e(make_job(23, Array(),
                           default_options(Object{{"parallel_vms", 40},
                                                  {"parallel_disks_per_vm", 0},
                                                  {"write_buffer_size", 1024},
                                                  {"restore_mac", true},
                                                  {"start_vm", true},
                                                  {"duplicate_vm", "timestamp"},
                                                  {"pool_uuid", "pool-9"}})));
  ASSERT_TRUE(e.init());
  ASSERT_TRUE(e.resolve_options());
  const cnware::Restore_Params& p = e.params();
  EXPECT_EQ(16, p.parallel_vms);
  EXPECT_EQ(1, p.parallel_disks_per_vm);
  EXPECT_EQ(65536u, p.write_buffer_size);
  EXPECT_TRUE(p.reserve_mac);
  EXPECT_TRUE(p.start_vm);
  EXPECT_FALSE(p.original_restore);
  EXPECT_EQ("timestamp", p.duplicate_vm);
  EXPECT_EQ("pool-9", p.pool_uuid);
  EXPECT_EQ(23, static_cast<int>(p.restore_type));
  EXPECT_EQ("res-web", p.resource_uuid);
  EXPECT_EQ(AGENT_VM, p.agent_vm_id);
  EXPECT_EQ(20u, p.max_avail_mount_disks);
  EXPECT_EQ(static_cast<uint16_t>(world->backupd.port), p.backupd_port);
  // The servant loads what the executor sends.
  Value dumped;
  // Dumps the parameters as the executor sends them and loads them as the servant does. The
  // password arrives in plain text.
  p >> dumped;
  cnware::Restore_Params back;
  EXPECT_TRUE(back << dumped);
  EXPECT_EQ("Admin@123", std::string(back.login.password.view()));
}

// A disk restore keeps the existing machine as its target and creates
// nothing; an entry that names no machine cannot be restored.
TEST_F(RestoreExecutor, DiskRestoresNeedTheirTargetMachine) {
  Array entries{
      entry("set-web-1", "vm-web-01", Object{{"vm_id", "vm-web-01"}, {"vm_name", "web-01"}}),
      entry("set-db-1", "vm-db-01")};
  // A disk restore creates nothing. The entry without a target machine fails the call, the other
  // keeps vm-web-01 with both of its disks counted, and no residual machine remains.
  auto e = ready(23, entries);
  Log_Capture logs;
  EXPECT_FALSE(e->resolve_entries());
  EXPECT_TRUE(logs.contains("no target VM to restore the disks of vm-db-01 into"));
  ASSERT_EQ(1u, e->entries().size());
  EXPECT_EQ("vm-web-01", e->entries()[0].vm_base.tgt->vm_id);
  EXPECT_EQ(2u, e->entries()[0].weight);
  EXPECT_TRUE(e->residual_vms().empty());
}

// Mount slots an entry takes, by where its disks go.
TEST(RestoreEntryWeight, CountsTheDisksThatMountOnTheAgentMachine) {
  // Four disks in four pools. sp-gone has no entry in the pool map below.
  cnware::CNware_Backup_Set set;
  for (const char* pool : {"sp-local", "sp-ceph", "sp-nfs", "sp-gone"}) {
    cnware::CNware_Backup_Set::Disk d;
    d.vol_id = std::string("vol-") + pool;
    d.storage_pool_id = pool;
    set.disks.push_back(d);
  }
  std::map<std::string, cnware::Storage_Pool> pools;
  pools["sp-local"].type = cnware::Storage_Pool_Type::LOCAL;
  pools["sp-ceph"].type = cnware::Storage_Pool_Type::DISTRIBUTE;
  pools["sp-nfs"].type = cnware::Storage_Pool_Type::NFS;
  // A pool type of 0 leaves the volume without a target, so it is restored to its own pool. Any
  // other value becomes the target pool's type.
  auto volume = [](const char* src, int pool_type) {
    cnware::Volume_Entry v;
    v.src_id = src;
    if (pool_type) {
      v.tgt.emplace();
      v.tgt->storage_pool_type = static_cast<cnware::Storage_Pool_Type>(pool_type);
    }
    return v;
  };
  struct Case {
    std::vector<cnware::Volume_Entry> volumes;
    uint64_t weight;
  } cases[] = {
      {{}, 2},                                                     // every disk: local and NFS
      {{volume("vol-sp-ceph", 5)}, 1},                             // to a local pool
      {{volume("vol-sp-local", 4), volume("vol-sp-nfs", 4)}, 0},   // to Ceph
      {{volume("vol-sp-local", 0), volume("vol-sp-ceph", 0)}, 1},  // their own pools
  };
  // Traced from the cases: with no volume list, every disk counts by its source pool, so LOCAL and
  // NFS give 2 while DISTRIBUTE and the unknown pool give 0. With a list, only the listed volumes
  // count, by their target pool, or by their source pool when they have no target; local kept plus
  // Ceph kept gives 1.
  for (const Case& c : cases) {
    cnware::Restore_Entry e;
    e.volumes = c.volumes;
    EXPECT_EQ(c.weight, cnware::Restore_Executor::entry_weight(set, e, pools))
        << c.volumes.size() << " volume entries";
  }
}

}  // namespace

// One machine backed up by corvanta-servant with the module's backup
// handler, against cnware-sim, a corvanta-backupd and (for machines on RBD)
// the test Ceph cluster: what is stored equals the disks at snapshot time,
// the catalog set says what it must, refusals and fall-backs are alerted,
// and no way out leaves snapshots, snapshot volumes, attachments or stored
// objects behind.
#include "tests/integration/module/servant_backup/backup_world.h"

#include "host/framework/job.h"

#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

using backup_test::World;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
namespace js = json_spirit;

namespace {

World* world = nullptr;

class BackupServant : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    world->start();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->start_error.empty()) << "the world did not start: " << world->start_error;
    alerts_before_ = world->alerts().size();
  }

  // A definition id of its own per test: records never clash.
  std::string def_id() const {
    return std::string("def-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  Object run(const std::string& vm, const cnware::Backup_Params& p) {
    corvanta::Job_Activity_Handle act;
    world->prepare_job(p.def_id, {vm}, act);
    return world->backup(p, vm);
  }

  // Alert ids filed since the test began.
  std::vector<uint64_t> new_alerts() const {
    std::vector<uint64_t> ids;
    Array all = world->alerts();
    for (size_t i = alerts_before_; i < all.size(); ++i) {
      uint64_t id = 0;
      js::object_get(all[i].get_obj(), "alert_id", id);
      ids.push_back(id);
    }
    return ids;
  }

  static std::map<std::string, uint64_t> disk_sizes(const std::string& vm) {
    cnware::Domain d;
    EXPECT_TRUE(world->api.query_domain(vm, d));
    std::map<std::string, uint64_t> sizes;
    for (auto& disk : d.disks) sizes[disk.vol_id] = disk.capacity;
    return sizes;
  }

  // The chain's disks, rebuilt from the store, equal the volumes' checksums.
  static void expect_restores_to(const std::vector<Object>& chain, const std::string& vm,
                                 const std::map<std::string, std::string>& sums) {
    auto disks = world->apply(chain, disk_sizes(vm));
    for (auto& s : sums)
      EXPECT_EQ(s.second, sim_test::sha256(disks[s.first])) << "disk " << s.first;
  }

  static std::map<std::string, std::string> checksums(const std::string& vm) {
    std::map<std::string, std::string> sums;
    for (auto& s : disk_sizes(vm)) sums[s.first] = world->checksum(s.first);
    return sums;
  }

  // 12 MiB that are neither zero nor compressible on the web machine's system
  // disk, so that a limited rate makes a run of several seconds.
  static void write_noise() {
    std::string noise(12 << 20, '\0');
    uint64_t x = 88172645463325252ULL;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    world->guest_write("vol-web-01-sys", 1 << 20, noise);
  }

  size_t alerts_before_ = 0;
};

constexpr int FULL = corvanta::JOB_DEFINITION_SUBTYPE_FULL;
constexpr int INCREMENTAL = corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL;

TEST_F(BackupServant, FullBackupOfLocalAndNfsDisksThroughAttachedSnapshotVolumes) {
  const std::string vm = "vm-web-01";
  auto sums = checksums(vm);
  auto p = world->params(def_id(), FULL);
  Object r = run(vm, p);
  ASSERT_EQ(0, r["code"].get_int()) << world->servant_log(vm);

  Array sets = world->sets(vm);
  ASSERT_EQ(1u, sets.size());
  const Object& set = sets.back().get_obj();
  EXPECT_EQ(r["set_uuid"].get_str(), set.at("uuid").get_str());
  EXPECT_EQ(set.at("uuid").get_str(), set.at("incarnation").get_str());
  EXPECT_EQ("full", set.at("type").get_str());
  EXPECT_EQ("nightly", set.at("name").get_str());
  EXPECT_EQ("5.2.1", set.at("instance_version").get_str());
  EXPECT_EQ(backup_test::HOST_UUID, set.at("uri").get_str());
  EXPECT_EQ("web-01", set.at("vm_name").get_str());
  EXPECT_EQ("", set.at("snapshot_name").get_str()) << "no RBD disk, no kept snapshot";
  EXPECT_EQ(world->pool.uuid,
            set.at("storages").get_array().at(0).get_obj().at("pool_uuid").get_str());
  ASSERT_EQ(2u, set.at("disks").get_array().size());
  for (const Value& d : set.at("disks").get_array()) {
    const Object& disk = d.get_obj();
    EXPECT_FALSE(disk.at("disk_snapshot").get_str().empty());
    EXPECT_NE(disk.at("vol_id").get_str(), disk.at("disk_snapshot").get_str())
        << "the snapshot volume read for the disk";
  }
  EXPECT_EQ(r["size"].get_uint64(), static_cast<uint64_t>(set.at("source_size").get_int64()));
  EXPECT_EQ(r["set_size"].get_uint64(), static_cast<uint64_t>(set.at("size").get_int64()));
  EXPECT_GT(r["storaged_size"].get_uint64(), 0u);
  EXPECT_LT(r["storaged_size"].get_uint64(), r["set_size"].get_uint64()) << "holes are not stored";

  expect_restores_to({set}, vm, sums);
  EXPECT_TRUE(world->residue(vm).empty()) << ::testing::PrintToString(world->residue(vm));

  cnware::VM_Progress_Info progress = world->progress(p.def_id, vm);
  EXPECT_EQ(cnware::VM_Progress_Info::STATE_COMPLETED, progress.state);
  EXPECT_EQ(2, progress.virtual_disk_count);
  EXPECT_EQ(2, progress.processed_virtual_disk_count);
  EXPECT_EQ(progress.total_bytes, progress.processed_bytes);
  EXPECT_EQ(r["set_size"].get_uint64(), progress.total_bytes);
  EXPECT_GT(progress.end_time, 0);

  std::string log = world->servant_log(vm);
  EXPECT_EQ(std::string::npos, log.find("Admin@123")) << "the CNware password is never logged";
  EXPECT_EQ(std::string::npos, log.find(world->backupd.key)) << "the access key is never logged";
}

TEST_F(BackupServant, RbdChainFullIncrementalAndUnchangedIncrementalRestoreByteForByte) {
  if (!world->ceph()) GTEST_SKIP() << world->cluster->skip_reason;
  const std::string vm = "vm-ceph-01";
  const std::string vol = "vol-ceph-01-data";
  world->guest_write(vol, 0, std::string(8192, 'a'));
  auto p = world->params(def_id(), FULL, corvanta::COMPR_ZSTD);
  auto sums_full = checksums(vm);
  Object full = run(vm, p);
  ASSERT_EQ(0, full["code"].get_int()) << world->servant_log(vm);

  // Three changed 4 KiB blocks, each in an RBD object (4 MiB) of its own.
  world->guest_write(vol, 4096, std::string(4096, 'b'));
  world->guest_write(vol, (4 << 20) + 8192, std::string(4096, 'c'));
  world->guest_write(vol, 12 << 20, std::string(4096, 'd'));
  auto sums_incr = checksums(vm);
  p.backup_type = corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL;
  Object incr = run(vm, p);
  ASSERT_EQ(0, incr["code"].get_int()) << world->servant_log(vm);
  EXPECT_EQ(INCREMENTAL, incr["backup_type"].get_int());
  // Ceph reports the changed extents at its own granularity (a few blocks
  // around a write at most); what is stored is 4 KiB blocks of those.
  uint64_t changed = incr["set_size"].get_uint64();
  EXPECT_GE(changed, 3u * 4096);
  EXPECT_LE(changed, 3u * 16384) << "only blocks around the changes, never whole objects";
  EXPECT_EQ(0u, changed % 4096);

  Object same = run(vm, p);
  ASSERT_EQ(0, same["code"].get_int()) << world->servant_log(vm);
  EXPECT_EQ(0u, same["set_size"].get_uint64());

  Array sets = world->sets(vm);
  ASSERT_EQ(3u, sets.size());
  const Object& s0 = sets[0].get_obj();
  const Object& s1 = sets[1].get_obj();
  const Object& s2 = sets[2].get_obj();
  EXPECT_EQ("incremental", s1.at("type").get_str());
  EXPECT_EQ(s0.at("incarnation").get_str(), s1.at("incarnation").get_str());
  EXPECT_EQ(s0.at("incarnation").get_str(), s2.at("incarnation").get_str());
  EXPECT_TRUE(s2.at("pieces").get_array().empty()) << "an unchanged machine stores no piece";
  EXPECT_NE("", s2.at("snapshot_name").get_str());

  expect_restores_to({s0}, vm, sums_full);
  expect_restores_to({s0, s1}, vm, sums_incr);
  expect_restores_to({s0, s1, s2}, vm, sums_incr);

  // Only the newest set's snapshot stays, as the base of the next run.
  std::vector<cnware::Domain_Snapshot> snaps;
  ASSERT_TRUE(world->api.list_domain_snapshots(vm, snaps));
  ASSERT_EQ(1u, snaps.size());
  EXPECT_EQ(s2.at("snapshot_name").get_str(), snaps[0].name);
}

// Runs that fall back to a full backup say why, with the alert of the
// reason; the backup itself succeeds.
TEST_F(BackupServant, IncrementalFallsBackToFullWithItsAlert) {
  struct Case {
    const char* vm;
    bool needs_ceph;
    uint64_t alert;
  };
  const Case cases[] = {
      {"vm-legacy-01", false, 0x50000031f000000dULL},  // no disk in a distributed pool
      {"vm-corvanta-lower", false, 0x50000031f000000dULL},
      {"vm-ceph-01", true, 0x50000031f000000bULL},  // no prior set of this resource
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm);
    if (c.needs_ceph && !world->ceph()) continue;
    size_t before = world->alerts().size();
    auto p = world->params(def_id() + c.vm, INCREMENTAL);
    p.resource_uuid = std::string("fresh-resource-") + c.vm;
    Object r = run(c.vm, p);
    ASSERT_EQ(0, r["code"].get_int()) << world->servant_log(c.vm);
    EXPECT_EQ(FULL, r["backup_type"].get_int());
    Array all = world->alerts();
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(c.alert, all.back().get_obj().at("alert_id").get_uint64());
    EXPECT_EQ(js::Value(c.vm == std::string("vm-ceph-01") ? "ceph-app-01" : r["name"].get_str()),
              all.back().get_obj().at("params").get_array().at(0));
  }
}

// Refused machines fail before any snapshot is made, with their alert.
TEST_F(BackupServant, RefusalsMakeNoSnapshotAndRaiseTheirAlert) {
  struct Case {
    const char* vm;
    uint8_t reserved_percent;
    uint64_t alert;
  };
  const Case cases[] = {
      {"vm-mixed-01", 0, 0x70000031f0000011ULL},  // disks in Ceph and on FC
      {"vm-db-01", 100, 0x70000031f0000007ULL},   // not enough pool space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm);
    size_t before = world->alerts().size();
    auto p = world->params(def_id() + c.vm, FULL);
    p.storage_reserved_percent = c.reserved_percent;
    Object r = run(c.vm, p);
    EXPECT_EQ(1, r["code"].get_int());
    EXPECT_FALSE(r["error"].get_str().empty());
    Array all = world->alerts();
    ASSERT_GT(all.size(), before);
    EXPECT_EQ(c.alert, all.back().get_obj().at("alert_id").get_uint64());
    EXPECT_TRUE(world->residue(c.vm).empty()) << ::testing::PrintToString(world->residue(c.vm));
    EXPECT_TRUE(world->sets(c.vm).empty());
    EXPECT_EQ(cnware::VM_Progress_Info::STATE_FAILED, world->progress(p.def_id, c.vm).state);
  }
}

TEST_F(BackupServant, FailedAttachLeavesNothingBehind) {
  const std::string vm = "vm-web-01";
  size_t sets_before = world->sets(vm).size();
  // CNware refuses to attach the snapshot volume to the agent machine.
  ASSERT_EQ(200, world->admin
                     ->send("POST", "/sim/faults",
                            Object{{"method", "POST"},
                                   {"path", "/api/compute/domains/vm-agent-0001/devices/disk"},
                                   {"count", 1},
                                   {"status", 500},
                                   {"body", Object{{"status", 500}, {"message", "attach failed"}}}})
                     .status);
  auto p = world->params(def_id(), FULL);
  Object r = run(vm, p);
  world->admin->send("DELETE", "/sim/faults");
  EXPECT_EQ(1, r["code"].get_int());
  EXPECT_TRUE(world->residue(vm).empty()) << ::testing::PrintToString(world->residue(vm));
  EXPECT_EQ(sets_before, world->sets(vm).size());
}

TEST_F(BackupServant, CephReadErrorFailsTheMachineAndRemovesWhatItStored) {
  if (!world->ceph()) GTEST_SKIP() << world->cluster->skip_reason;
  const std::string vm = "vm-ceph-01";
  size_t sets_before = world->sets(vm).size();
  auto objects_before = world->stored_objects(vm);
  auto p = world->params(def_id(), FULL);
  // A key the cluster refuses: the chunks cannot read the snapshot.
  p.ceph_storages.at(0).password = js::Secure_String("AQBwrongwrongwrongwrongwrongwrongwrongw==");
  p.ceph_storages.at(0).extended_attrs = Object{{"client_mount_timeout", "3"}};
  Object r = run(vm, p);
  EXPECT_EQ(1, r["code"].get_int());
  EXPECT_EQ(sets_before, world->sets(vm).size());
  EXPECT_EQ(objects_before, world->stored_objects(vm));
  // A full run clears earlier runs' snapshots too, and its own is gone.
  EXPECT_TRUE(world->residue(vm).empty()) << ::testing::PrintToString(world->residue(vm));
}

// A run cancelled through the job activity record stops, fails and cleans
// up; a servant killed mid-run leaves residue that the next run removes.
TEST_F(BackupServant, CancelStopsCleanlyAndAKilledServantsResidueIsRemovedNextRun) {
  const std::string vm = "vm-web-01";
  write_noise();
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "cancelled");
    auto p = world->params(def_id() + (kill ? "-kill" : "-cancel"), FULL);
    p.client_io_opts.rate_limits.bytes_per_second = 2 << 20;  // a run of several seconds
    corvanta::Job_Activity_Handle act;
    world->prepare_job(p.def_id, {vm}, act);
    test_support::Process_Options o = world->servant(world->request(p, vm), "slow-" + vm);
    test_support::Process servant;
    ASSERT_TRUE(servant.start(o));
    ASSERT_TRUE(
        servant.wait_until([&] { return world->progress(p.def_id, vm).processed_bytes > 0; },
                           std::chrono::seconds(60)));
    if (!kill) {
      act->state = corvanta::JOB_STATE_CANCELING;
      ASSERT_TRUE(servant.wait_for_exit(std::chrono::seconds(60)));
      Value reply;
      ASSERT_TRUE(js::read(servant.output(), reply)) << servant.output();
      EXPECT_EQ(1, reply.get_obj().at("result").get_obj().at("code").get_int());
      EXPECT_TRUE(world->residue(vm).empty()) << ::testing::PrintToString(world->residue(vm));
      continue;
    }
    servant.signal(SIGKILL);
    servant.wait();
    EXPECT_FALSE(world->residue(vm).empty()) << "a killed run leaves its snapshot behind";
    p.client_io_opts.rate_limits.bytes_per_second = 0;
    Object r = run(vm, p);
    EXPECT_EQ(0, r["code"].get_int()) << world->servant_log(vm);
    EXPECT_TRUE(world->residue(vm).empty()) << ::testing::PrintToString(world->residue(vm));
  }
}

// The storage service dies while a chunk is being written: the machine
// fails, nothing of the run becomes visible in the pool, no set is
// committed, and CNware is left clean.
TEST_F(BackupServant, StorageServiceKilledMidChunk) {
  const std::string vm = "vm-web-01";
  write_noise();
  size_t sets_before = world->sets(vm).size();
  auto objects_before = world->stored_objects(vm);
  auto p = world->params(def_id(), FULL);
  p.client_io_opts.rate_limits.bytes_per_second = 2 << 20;
  p.client_io_opts.max_seconds_retry = 1;
  p.max_reconnect_secs = 1;
  corvanta::Job_Activity_Handle act;
  world->prepare_job(p.def_id, {vm}, act);
  test_support::Process servant;
  ASSERT_TRUE(servant.start(world->servant(world->request(p, vm), "killed-storage")));
  ASSERT_TRUE(
      servant.wait_until([&] { return world->progress(p.def_id, vm).processed_bytes > (4u << 20); },
                         std::chrono::seconds(60)));
  world->backupd.kill_service(SIGKILL);
  ASSERT_TRUE(servant.wait_for_exit(std::chrono::seconds(180)));
  world->restart_backupd();
  Value reply;
  ASSERT_TRUE(js::read(servant.output(), reply)) << servant.output();
  EXPECT_EQ(1, reply.get_obj().at("result").get_obj().at("code").get_int());
  EXPECT_EQ(sets_before, world->sets(vm).size());
  EXPECT_EQ(objects_before, world->stored_objects(vm));
  EXPECT_TRUE(world->residue(vm).empty()) << ::testing::PrintToString(world->residue(vm));
}

TEST_F(BackupServant, MalformedRequestsAreRefusedWithoutRunning) {
  struct Case {
    const char* params;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "Invalid params: params type must be object."},
      {"{\"entry\":{\"id\":\"vm-web-01\"}}",
       "Invalid params: 'param' is expected as object in params."},
      {"{\"param\":{}}", "Invalid params: 'entry' is expected as object in params."},
      {"{\"param\":{},\"entry\":{\"id\":\"vm-web-01\"}}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string req = std::string(
                          "{\"jsonrpc\":\"2.0\",\"method\":\"cnware.servant.backup\","
                          "\"params\":") +
                      c.params + ",\"id\":5}\n";
    auto r = test_support::run_command(world->servant(req, "bad"), std::chrono::seconds(60));
    Value v;
    ASSERT_TRUE(js::read(r.output, v)) << r.output;
    const Object& err = v.get_obj().at("error").get_obj();
    EXPECT_EQ(-32602, err.at("code").get_int());
    EXPECT_EQ(c.message, err.at("message").get_str());
    EXPECT_EQ(5, v.get_obj().at("id").get_int());
  }
  // A valid param object with an entry whose id is not a string.
  auto p = world->params(def_id(), FULL);
  std::string req = world->request(p, "vm-web-01");
  std::string bad = req.replace(req.find("\"id\":\"vm-web-01\""), 16, "\"id\":42");
  auto r = test_support::run_command(world->servant(bad, "bad"), std::chrono::seconds(60));
  EXPECT_NE(std::string::npos, r.output.find("-32602")) << r.output;
}

}  // namespace

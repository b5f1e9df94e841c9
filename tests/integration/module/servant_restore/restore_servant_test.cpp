// Machines and disks restored by corvanta-servant with the module's restore
// handler, from sets that real servant backups stored: every restored volume
// has the checksum its source disk had when it was backed up (whole machines
// into new machines, disks in place or into new volumes, RBD chains at each
// point, lz4 and zstd sets, http:// and file:// pools); faults fail the
// restore with their reason, roll an overwritten machine back and leave
// nothing behind in CNware.
#include "tests/integration/module/servant_backup/backup_world.h"

#include "host/framework/job.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

using backup_test::World;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
namespace js = json_spirit;

namespace {

World* world = nullptr;

constexpr int FULL = corvanta::JOB_DEFINITION_SUBTYPE_FULL;
constexpr int INCREMENTAL = corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL;
constexpr int DISKS = corvanta::JOB_DEFINITION_SUBTYPE_DISK;
constexpr int MACHINE = corvanta::JOB_DEFINITION_SUBTYPE_VM;

using Sums = std::map<std::string, std::string>;

class RestoreServant : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    world->start();
    if (world->start_error.empty()) {
      file_pool = world->backupd.create_pool("direct", true);
      if (file_pool.uuid.empty()) world->start_error = "cannot create a file:// pool";
    }
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->start_error.empty()) << "the world did not start: " << world->start_error;
  }

  std::string def_id(const std::string& more = "") const {
    return std::string("def-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           more;
  }

  static Sums checksums(const std::string& vm) {
    cnware::Domain d;
    EXPECT_TRUE(world->api.query_domain(vm, d));
    Sums sums;
    for (auto& disk : d.disks) sums[disk.vol_id] = world->checksum(disk.vol_id);
    return sums;
  }

  // Backs the machine up; the new set's uuid.
  std::string backup(const std::string& vm, const cnware::Backup_Params& p) {
    corvanta::Job_Activity_Handle act;
    world->prepare_job(p.def_id, {vm}, act);
    Object r = world->backup(p, vm);
    EXPECT_EQ(0, r["code"].get_int()) << world->servant_log(vm);
    return r["set_uuid"].type() == js::str_type ? r["set_uuid"].get_str() : "";
  }

  static cnware::Restore_Entry entry(const std::string& set, const std::string& src_vm,
                                     const std::string& target_vm) {
    cnware::Restore_Entry e;
    e.catalog_uuid = set;
    e.vm_base.src_id = src_vm;
    cnware::Domain d;
    EXPECT_TRUE(world->api.query_domain(target_vm, d));
    cnware::Target_VM t;
    t.vm_id = d.id;
    t.vm_name = d.name;
    t.host_id = d.host_id;
    e.vm_base.tgt = t;
    return e;
  }

  // An empty machine with a temporary boot volume, as a restore job makes
  // one for a whole-machine restore.
  static std::string create_target(const std::string& name, const std::string& host) {
    cnware::Domain_Setting s;
    s.name = name;
    s.host_id = host;
    s.os_type = cnware::OS_Type::LINUX;
    cnware::Disk_Setting boot;
    boot.capacity = 1 << 20;
    boot.vol_name = "Corvanta-tmp-boot-" + name + "-1700000000";
    s.disks.push_back(boot);
    std::string id;
    EXPECT_TRUE(world->api.create_domain(s, id));
    return id;
  }

  // Runs one restore to its end (logged as "restore-<name>").
  static Object restore(const cnware::Restore_Params& p, const cnware::Restore_Entry& e,
                        const std::string& name) {
    corvanta::Job_Activity_Handle act;
    world->prepare_job(p.def_id, {e.vm_base.tgt->vm_id}, act);
    return world->call(world->request(p, e), "restore-" + name);
  }

  // The source disk a restored volume was made for.
  static std::string source_of(const cnware::Disk& disk) {
    std::string base = disk.source_file.substr(disk.source_file.rfind('/') + 1);
    for (const char* prefix : {"Corvanta-restore-"}) {
      if (base.compare(0, strlen(prefix), prefix) != 0) continue;
      std::string rest = base.substr(strlen(prefix));
      return rest.substr(0, rest.rfind('-'));
    }
    return disk.vol_id;
  }

  // Volumes named by a restore and attached to no machine, in any pool.
  static std::vector<std::string> loose_volumes() {
    std::vector<std::string> found;
    std::vector<cnware::Storage_Pool> pools;
    EXPECT_TRUE(world->api.list_storage_pools(pools));
    for (auto& p : pools) {
      std::vector<cnware::Storage_Volume> vols;
      EXPECT_TRUE(world->api.list_storage_volumes(p.id, vols));
      for (auto& v : vols)
        if (v.user_list.empty() &&
            (v.name.compare(0, 17, "Corvanta-restore-") == 0 || v.name == "restored-data"))
          found.push_back(v.name);
    }
    return found;
  }

  // Disks attached to the agent machine besides its own.
  static std::vector<std::string> agent_attached() {
    std::vector<std::string> found;
    std::vector<cnware::Disk> disks;
    EXPECT_TRUE(world->api.list_domain_disks(backup_test::AGENT_VM, disks));
    for (auto& d : disks)
      if (d.vol_id != "vol-agent-root") found.push_back(d.vol_id);
    return found;
  }

  static std::vector<std::string> snapshots(const std::string& vm) {
    std::vector<cnware::Domain_Snapshot> snaps;
    EXPECT_TRUE(world->api.list_domain_snapshots(vm, snaps));
    std::vector<std::string> names;
    for (auto& s : snaps) names.push_back(s.name);
    return names;
  }

  // 12 MiB that neither compress nor are zero, at offset 1 MiB of the disk.
  static void write_noise(const std::string& vol, char seed) {
    std::string noise(12 << 20, '\0');
    uint64_t x = 88172645463325252ULL + static_cast<uint64_t>(seed);
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    world->guest_write(vol, 1 << 20, noise);
  }

  static corvanta::Pool_Info file_pool;
};

corvanta::Pool_Info RestoreServant::file_pool;

// A whole machine restored into a new machine: one new volume per disk in the
// disk's own pool, byte for byte, the temporary boot volume gone, the boot
// order and the power as asked, nothing left on the agent machine.
TEST_F(RestoreServant, WholeMachineIntoANewMachine) {
  struct Case {
    const char* vm;
    const char* host;
    int compression;
    bool file_pool;
    bool needs_ceph;
  };
  const Case cases[] = {
      {"vm-web-01", "host-2", corvanta::COMPR_LZ4, false, false},   // local + NFS, http:// pool
      {"vm-web-01", "host-2", corvanta::COMPR_ZSTD, true, false},   // file:// pool
      {"vm-ceph-01", "host-1", corvanta::COMPR_ZSTD, false, true},  // RBD images
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vm) + (c.file_pool ? " file://" : " http://"));
    if (c.needs_ceph && !world->ceph()) continue;
    write_noise(c.vm == std::string("vm-web-01") ? "vol-web-01-sys" : "vol-ceph-01-data",
                static_cast<char>(n));
    Sums sums = checksums(c.vm);
    auto bp = world->params(def_id(std::to_string(n)), FULL, c.compression,
                            c.file_pool ? &file_pool : nullptr);
    std::string set = backup(c.vm, bp);
    ASSERT_FALSE(set.empty());
    // Changes after the backup are not restored.
    write_noise(c.vm == std::string("vm-web-01") ? "vol-web-01-sys" : "vol-ceph-01-data", 'z');

    std::string name = std::string("copy-") + c.vm + "-" + std::to_string(n++);
    std::string target = create_target(name, c.host);
    auto p = world->restore_params(def_id(name), MACHINE);
    p.start_vm = true;
    Object r = restore(p, entry(set, c.vm, target), name);
    ASSERT_EQ(0, r["code"].get_int()) << world->log("restore-" + name);
    EXPECT_EQ(target, r["vm_id"].get_str());
    EXPECT_EQ(name, r["name"].get_str());

    cnware::Domain src, copy;
    ASSERT_TRUE(world->api.query_domain(c.vm, src));
    ASSERT_TRUE(world->api.query_domain(target, copy));
    ASSERT_EQ(src.disks.size(), copy.disks.size()) << "the temporary boot volume is gone";
    uint64_t size = 0;
    for (size_t i = 0; i < copy.disks.size(); ++i) {
      const cnware::Disk& d = copy.disks[i];
      EXPECT_EQ(src.disks[i].vol_id, source_of(d)) << "disks in the set's order";
      EXPECT_NE(src.disks[i].vol_id, d.vol_id);
      EXPECT_EQ(src.disks[i].storage_pool_id, d.storage_pool_id);
      EXPECT_EQ(sums[source_of(d)], world->checksum(d.vol_id)) << d.vol_id;
      EXPECT_EQ(src.disks[i].boot_order, d.boot_order) << "boot order restored";
      size += src.disks[i].capacity;
    }
    EXPECT_EQ(size, r["size"].get_uint64());
    EXPECT_EQ(cnware::VM_Status::RUNNING, copy.status) << "start_vm";
    EXPECT_TRUE(agent_attached().empty()) << ::testing::PrintToString(agent_attached());
    EXPECT_TRUE(loose_volumes().empty()) << ::testing::PrintToString(loose_volumes());
    cnware::VM_Progress_Info progress = world->progress(p.def_id, target);
    EXPECT_EQ(cnware::VM_Progress_Info::STATE_COMPLETED, progress.state);
    EXPECT_EQ(static_cast<int>(src.disks.size()), progress.processed_virtual_disk_count);
    EXPECT_EQ(progress.total_bytes, r["set_size"].get_uint64());
    std::string log = world->log("restore-" + name);
    EXPECT_EQ(std::string::npos, log.find("Admin@123")) << "the CNware password is never logged";
    EXPECT_EQ(std::string::npos, log.find(world->backupd.key)) << "nor the access key";
  }
}

// Disks restored into existing machines: the machine's own disks
// overwritten in place (a running machine powered off and on again, its
// rollback snapshot gone afterwards), new volumes in the disks' own pools
// attached to another machine, and a volume in a pool the entry names.
TEST_F(RestoreServant, DisksIntoExistingMachines) {
  const std::string vm = "vm-web-01";
  write_noise("vol-web-01-sys", 'd');
  Sums sums = checksums(vm);
  std::string set = backup(vm, world->params(def_id(), FULL));
  ASSERT_FALSE(set.empty());

  {
    SCOPED_TRACE("in place");
    write_noise("vol-web-01-sys", 'e');
    world->guest_write("vol-web-01-data", 0, std::string(1 << 20, 'x'));
    auto p = world->restore_params(def_id("inplace"), DISKS);
    Object r = restore(p, entry(set, vm, vm), "inplace");
    ASSERT_EQ(0, r["code"].get_int()) << world->log("restore-inplace");
    EXPECT_EQ(sums, checksums(vm));
    cnware::Domain d;
    ASSERT_TRUE(world->api.query_domain(vm, d));
    EXPECT_EQ(2u, d.disks.size());
    EXPECT_EQ(cnware::VM_Status::RUNNING, d.status) << "powered on again";
    EXPECT_TRUE(snapshots(vm).empty()) << ::testing::PrintToString(snapshots(vm));
    std::string log = world->log("restore-inplace");
    EXPECT_NE(std::string::npos, log.find("Power off domain vm-web-01"));
  }
  {
    SCOPED_TRACE("in place into a suspended machine");
    write_noise("vol-web-01-sys", 'f');
    ASSERT_EQ(200,
              world->admin->send("PATCH", "/api/compute/domains/" + vm + "/act/suspend").status);
    cnware::Domain d;
    for (int i = 0;
         i < 100 && world->api.query_domain(vm, d) && d.status != cnware::VM_Status::SUSPENDED; ++i)
      ::usleep(50000);
    ASSERT_EQ(cnware::VM_Status::SUSPENDED, d.status);
    auto p = world->restore_params(def_id("suspended"), DISKS);
    Object r = restore(p, entry(set, vm, vm), "suspended");
    ASSERT_EQ(0, r["code"].get_int()) << world->log("restore-suspended");
    EXPECT_EQ(sums, checksums(vm));
    ASSERT_TRUE(world->api.query_domain(vm, d));
    EXPECT_EQ(cnware::VM_Status::CLOSED, d.status)
        << "powered off before the write, and its stale suspended state not resumed";
    EXPECT_NE(std::string::npos,
              world->log("restore-suspended").find("Power off domain vm-web-01"));
    ASSERT_TRUE(world->api.start_domain(vm)) << "back to running for the cases below";
  }
  {
    SCOPED_TRACE("new volumes in the source pools, into another machine");
    // A machine of the same host whose own disk has a temporary boot
    // volume's name: a disk restore leaves it alone.
    const std::string other = create_target("disk-target", "host-1");
    cnware::Domain before;
    ASSERT_TRUE(world->api.query_domain(other, before));
    auto p = world->restore_params(def_id("other"), DISKS);
    Object r = restore(p, entry(set, vm, other), "other");
    ASSERT_EQ(0, r["code"].get_int()) << world->log("restore-other");
    cnware::Domain after;
    ASSERT_TRUE(world->api.query_domain(other, after));
    ASSERT_EQ(before.disks.size() + 2, after.disks.size());
    for (size_t i = before.disks.size(); i < after.disks.size(); ++i) {
      const cnware::Disk& d = after.disks[i];
      std::string src = source_of(d);
      ASSERT_TRUE(sums.count(src)) << d.source_file;
      EXPECT_EQ(sums[src], world->checksum(d.vol_id));
      EXPECT_EQ(src == "vol-web-01-sys" ? "sp-local-1" : "sp-nfs", d.storage_pool_id);
    }
    EXPECT_EQ(before.disks[0].vol_id, after.disks[0].vol_id) << "its own disks stay";
  }
  {
    SCOPED_TRACE("one disk into a volume in another pool");
    auto p = world->restore_params(def_id("custom"), DISKS);
    cnware::Restore_Entry e = entry(set, vm, "vm-db-01");
    cnware::Volume_Entry v;
    v.src_id = "vol-web-01-data";
    cnware::Target_Volume t;
    t.storage_pool_id = "sp-local-2";
    t.storage_pool_type = cnware::Storage_Pool::Type::LOCAL;
    t.format = cnware::Vol_Format::RAW;
    t.volume_name = "restored-data";
    v.tgt = t;
    e.volumes.push_back(v);
    Object r = restore(p, e, "custom");
    ASSERT_EQ(0, r["code"].get_int()) << world->log("restore-custom");
    cnware::Domain db;
    ASSERT_TRUE(world->api.query_domain("vm-db-01", db));
    auto it = std::find_if(db.disks.begin(), db.disks.end(), [](const cnware::Disk& d) {
      return d.source_file.find("restored-data") != std::string::npos;
    });
    ASSERT_NE(db.disks.end(), it) << "only the named disk is restored, into sp-local-2";
    EXPECT_EQ("sp-local-2", it->storage_pool_id);
    EXPECT_EQ(cnware::Vol_Format::RAW, it->driver_type);
    EXPECT_EQ(sums["vol-web-01-data"], world->checksum(it->vol_id));
    EXPECT_EQ(3u, db.disks.size());
  }
  EXPECT_TRUE(agent_attached().empty()) << ::testing::PrintToString(agent_attached());
  EXPECT_TRUE(loose_volumes().empty()) << ::testing::PrintToString(loose_volumes());
}

// An RBD chain full -> incremental -> incremental restored in place at each
// point. The full set holds only the data the disk had (valid data backup):
// what it does not cover must read as zeros after the restore, also where
// the disk has data now.
TEST_F(RestoreServant, RbdChainRestoredInPlaceAtEachPoint) {
  if (!world->ceph()) GTEST_SKIP() << world->cluster->skip_reason;
  const std::string vm = "vm-ceph-01";
  const std::string vol = "vol-ceph-01-data";
  world->guest_write(vol, 0, std::string(8192, 'a'));
  world->guest_write(vol, 6 << 20, std::string(4096, '\0'));
  auto bp = world->params(def_id(), FULL, corvanta::COMPR_ZSTD);
  bp.valid_data_backup = true;
  std::vector<std::pair<std::string, Sums>> points;
  points.emplace_back(backup(vm, bp), checksums(vm));
  world->guest_write(vol, 4096, std::string(4096, 'b'));
  world->guest_write(vol, (4 << 20) + 8192, std::string(4096, 'c'));
  bp.backup_type = corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL;
  bp.client_io_opts.compression_method = corvanta::COMPR_LZ4;
  points.emplace_back(backup(vm, bp), checksums(vm));
  world->guest_write(vol, 0, std::string(4096, '\0'));  // a block that becomes a hole
  world->guest_write(vol, 12 << 20, std::string(4096, 'd'));
  points.emplace_back(backup(vm, bp), checksums(vm));
  for (auto& pt : points) ASSERT_FALSE(pt.first.empty());

  // Data where the full set had none, and changes after the last set.
  world->guest_write(vol, 10 << 20, std::string(1 << 20, 'n'));
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("set " + std::to_string(i));
    auto p = world->restore_params(def_id(std::to_string(i)), DISKS);
    std::string name = "chain-" + std::to_string(i);
    Object r = restore(p, entry(points[i].first, vm, vm), name);
    ASSERT_EQ(0, r["code"].get_int()) << world->log("restore-" + name);
    EXPECT_EQ(points[i].second, checksums(vm)) << world->log("restore-" + name);
    std::string log = world->log("restore-" + name);
    for (size_t s = 0; s <= i; ++s)
      EXPECT_NE(std::string::npos, log.find("backup set " + std::to_string(s) + " restoration"))
          << "set " << s << " applied";
  }
  // Only the last backup's snapshot stays: the restore leaves none.
  EXPECT_EQ(1u, snapshots(vm).size()) << ::testing::PrintToString(snapshots(vm));
}

// A damaged or missing stored object fails the restore with its name; the
// machine restored in place is rolled back to what it held before the
// restore.
TEST_F(RestoreServant, DamagedPieceFailsAndRollsTheMachineBack) {
  const std::string vm = "vm-web-01";
  enum Damage { FLIP, TRUNCATE, REMOVE };
  struct Case {
    const char* name;
    Damage damage;
  };
  for (const Case& c :
       {Case{"flipped", FLIP}, Case{"truncated", TRUNCATE}, Case{"missing", REMOVE}}) {
    SCOPED_TRACE(c.name);
    write_noise("vol-web-01-sys", 'f');
    std::string set = backup(vm, world->params(def_id(c.name), FULL, corvanta::COMPR_NONE));
    ASSERT_FALSE(set.empty());
    // The first piece of the system disk.
    std::string path;
    for (const Value& s : world->sets(vm))
      if (s.get_obj().at("uuid").get_str() == set)
        for (const Value& piece : s.get_obj().at("pieces").get_array())
          if (path.empty() && piece.get_obj().at("object").get_str() == "vol-web-01-sys")
            path = piece.get_obj().at("path").get_str();
    ASSERT_FALSE(path.empty());
    std::string file =
        world->backupd.pool_dir(world->pool.uuid) + "/" + backup_test::HOST_UUID + path;
    std::string bytes = test_support::read_file(file);
    ASSERT_GT(bytes.size(), 4096u) << file;
    if (c.damage == TRUNCATE) bytes.resize(bytes.size() - 100);
    if (c.damage == FLIP) bytes[bytes.size() / 2] ^= 0x10;
    if (c.damage == REMOVE) {
      ASSERT_EQ(0, ::unlink(file.c_str()));
    } else {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    write_noise("vol-web-01-sys", 'g');
    Sums before = checksums(vm);
    auto p = world->restore_params(def_id(std::string("r") + c.name), DISKS);
    Object r = restore(p, entry(set, vm, vm), c.name);
    EXPECT_EQ(1, r["code"].get_int());
    ASSERT_EQ(js::str_type, r["error"].type());
    EXPECT_NE(std::string::npos, r["error"].get_str().find(path)) << r["error"].get_str();
    EXPECT_EQ(before, checksums(vm)) << "rolled back";
    cnware::Domain d;
    ASSERT_TRUE(world->api.query_domain(vm, d));
    EXPECT_EQ(cnware::VM_Status::RUNNING, d.status);
    EXPECT_TRUE(snapshots(vm).empty()) << ::testing::PrintToString(snapshots(vm));
    EXPECT_TRUE(agent_attached().empty()) << ::testing::PrintToString(agent_attached());
    EXPECT_EQ(cnware::VM_Progress_Info::STATE_FAILED, world->progress(p.def_id, vm).state);
  }
}

// CNware refuses: a volume creation task fails, or the new volumes cannot
// be attached to the machine. The restore fails and deletes every volume it
// made.
TEST_F(RestoreServant, CNwareFailuresDeleteTheNewVolumes) {
  const std::string vm = "vm-web-01";
  std::string set = backup(vm, world->params(def_id(), FULL));
  ASSERT_FALSE(set.empty());
  const std::string target = "vm-corvanta-lower";
  cnware::Domain before;
  ASSERT_TRUE(world->api.query_domain(target, before));
  for (bool at_create : {true, false}) {
    SCOPED_TRACE(at_create ? "creating a volume" : "attaching the volumes");
    if (at_create) {
      ASSERT_EQ(200, world->admin
                         ->send("POST", "/sim/tasks/next",
                                Object{{"fail", true}, {"message", "no space"}, {"count", 1}})
                         .status);
    } else {
      ASSERT_EQ(200,
                world->admin
                    ->send("POST", "/sim/faults",
                           Object{{"method", "POST"},
                                  {"path", "/api/compute/domains/" + target + "/devices/disk"},
                                  {"count", 1},
                                  {"status", 500},
                                  {"body", Object{{"status", 500}, {"message", "attach failed"}}}})
                    .status);
    }
    auto p = world->restore_params(def_id(at_create ? "create" : "attach"), DISKS);
    std::string name = at_create ? "fail-create" : "fail-attach";
    Object r = restore(p, entry(set, vm, target), name);
    world->admin->send("DELETE", "/sim/faults");
    EXPECT_EQ(1, r["code"].get_int());
    EXPECT_FALSE(r["error"].get_str().empty());
    EXPECT_FALSE(r.count("residual_volumes")) << "every volume made was deleted";
    cnware::Domain after;
    ASSERT_TRUE(world->api.query_domain(target, after));
    EXPECT_EQ(before.disks.size(), after.disks.size());
    EXPECT_TRUE(loose_volumes().empty()) << ::testing::PrintToString(loose_volumes());
    EXPECT_TRUE(agent_attached().empty()) << ::testing::PrintToString(agent_attached());
  }
}

// The storage service dies while pieces are read: the restore fails and the
// machine written in place gets its old data back.
TEST_F(RestoreServant, StorageServiceKilledMidRestore) {
  const std::string vm = "vm-web-01";
  write_noise("vol-web-01-sys", 'k');
  std::string set = backup(vm, world->params(def_id(), FULL, corvanta::COMPR_NONE));
  ASSERT_FALSE(set.empty());
  write_noise("vol-web-01-sys", 'l');
  Sums before = checksums(vm);
  auto p = world->restore_params(def_id("r"), DISKS);
  p.client_io_opts.rate_limits.bytes_per_second = 2 << 20;
  p.client_io_opts.max_seconds_retry = 1;
  p.max_reconnect_secs = 1;
  cnware::Restore_Entry e = entry(set, vm, vm);
  corvanta::Job_Activity_Handle act;
  world->prepare_job(p.def_id, {vm}, act);
  test_support::Process servant;
  ASSERT_TRUE(servant.start(world->servant(world->request(p, e), "restore-killed-storage")));
  ASSERT_TRUE(servant.wait_until([&] { return world->progress(p.def_id, vm).processed_bytes > 0; },
                                 std::chrono::seconds(60)));
  world->backupd.kill_service(SIGKILL);
  ASSERT_TRUE(servant.wait_for_exit(std::chrono::seconds(180)));
  world->restart_backupd();
  Value reply;
  ASSERT_TRUE(js::read(servant.output(), reply)) << servant.output();
  EXPECT_EQ(1, reply.get_obj().at("result").get_obj().at("code").get_int());
  EXPECT_EQ(before, checksums(vm)) << "rolled back";
  EXPECT_TRUE(snapshots(vm).empty()) << ::testing::PrintToString(snapshots(vm));
  EXPECT_TRUE(agent_attached().empty()) << ::testing::PrintToString(agent_attached());
}

// A servant killed mid-restore leaves its new volume attached to the agent
// machine; its log names the volumes it made, and the next restore of the
// same machine detaches and deletes them before it restores.
TEST_F(RestoreServant, KilledServantsVolumesAreLoggedAndClearedByTheNextRun) {
  const std::string vm = "vm-web-01";
  write_noise("vol-web-01-sys", 'm');
  Sums sums = checksums(vm);
  std::string set = backup(vm, world->params(def_id(), FULL, corvanta::COMPR_NONE));
  ASSERT_FALSE(set.empty());
  const std::string target = create_target("killed-copy", "host-1");
  auto p = world->restore_params(def_id("r"), MACHINE);
  p.client_io_opts.rate_limits.bytes_per_second = 2 << 20;
  cnware::Restore_Entry e = entry(set, vm, target);
  {
    corvanta::Job_Activity_Handle act;
    world->prepare_job(p.def_id, {target}, act);
    test_support::Process servant;
    ASSERT_TRUE(servant.start(world->servant(world->request(p, e), "restore-killed")));
    ASSERT_TRUE(
        servant.wait_until([&] { return world->progress(p.def_id, target).processed_bytes > 0; },
                           std::chrono::seconds(60)));
    servant.signal(SIGKILL);
    servant.wait();
  }
  std::vector<std::string> left = agent_attached();
  ASSERT_FALSE(left.empty()) << "a killed restore leaves its volume attached";
  std::string log = world->log("restore-killed");
  for (const std::string& id : left) EXPECT_NE(std::string::npos, log.find(id)) << id;

  p.client_io_opts.rate_limits.bytes_per_second = 0;
  Object r = restore(p, e, "after-kill");
  ASSERT_EQ(0, r["code"].get_int()) << world->log("restore-after-kill");
  EXPECT_TRUE(agent_attached().empty()) << ::testing::PrintToString(agent_attached());
  EXPECT_TRUE(loose_volumes().empty()) << ::testing::PrintToString(loose_volumes());
  cnware::Domain copy;
  ASSERT_TRUE(world->api.query_domain(target, copy));
  ASSERT_EQ(2u, copy.disks.size());
  for (const cnware::Disk& d : copy.disks)
    EXPECT_EQ(sums[source_of(d)], world->checksum(d.vol_id)) << d.vol_id;
}

TEST_F(RestoreServant, MalformedRequestsAreRefusedWithoutTouchingAMachine) {
  struct Case {
    const char* params;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "Invalid params: params type must be object."},
      {"{\"entry\":{}}", "Invalid params: 'param' is expected as object in params."},
      {"{\"param\":{}}", "Invalid params: 'entry' is expected as object in params."},
      {"{\"param\":{},\"entry\":{\"catalog_uuid\":\"c\",\"vm_base\":{\"src_id\":\"vm-web-01\"}}}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string req = std::string(
                          "{\"jsonrpc\":\"2.0\",\"method\":\"cnware.servant.restore\","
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
  // Valid parameters with an entry that has no "catalog_uuid": refused
  // before anything is read or written.
  Sums before = checksums("vm-web-01");
  auto p = world->restore_params(def_id(), DISKS);
  js::Value param;
  p >> param;
  std::string req = World::request(
      "cnware.servant.restore", param,
      Object{{"vm_base",
              Object{{"src_id", "vm-web-01"}, {"target", Object{{"vm_id", "vm-web-01"}}}}}});
  auto r = test_support::run_command(world->servant(req, "bad"), std::chrono::seconds(60));
  Value v;
  ASSERT_TRUE(js::read(r.output, v)) << r.output;
  EXPECT_EQ(-32602, v.get_obj().at("error").get_obj().at("code").get_int());
  EXPECT_EQ(before, checksums("vm-web-01"));
  EXPECT_TRUE(snapshots("vm-web-01").empty());
}

}  // namespace

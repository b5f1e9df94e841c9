// Internal and external snapshots of machines in cnware-sim: creation,
// deletion, residual clean-up and rollback, with the simulator's real volume
// data.
#include "host/log_capture.h"
#include "module/client/dto/disk.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/snapshot.h"
#include "module/client/dto/storage_pool.h"
#include "module/client/dto/storage_volume.h"
#include "module/servant/extern_snapshot.h"
#include "module/servant/internal_snapshot.h"
#include "module/servant/snapshot_impl.h"
#include "module/servant/snapshot_name.h"
#include "tests/integration/module/client/client_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace cnware;
using corvanta::Log_Capture;

namespace {

// Exercises Snapshot_Impl against cnware-sim: each test fetches a machine, asks
// Snapshot_Impl::make for the internal or external kind, then creates, deletes, clears residue or
// rolls back, and checks the outcome through the CNware listings and the simulator's raw volume
// data. Snapshot names come from module_name, which builds a Snapshot_Name with the full-backup
// subtype and the given stamp. Faults are set up with inject or trap_calls before the call under
// test. A Log_Capture is made just before the calls whose messages are checked, so earlier output
// is not counted.
std::string module_name(time_t stamp) {
  return Snapshot_Name().subtype(corvanta::JOB_DEFINITION_SUBTYPE_FULL).stamp(stamp).str();
}

// Helpers over the fixture's api_ (CNware calls) and admin_ (the simulator's own endpoints).
class Snapshot_Sim_Test : public client_test::Sim_Test {
 protected:
  Domain machine(const std::string& id) {
    Domain vm;
    // EXPECT rather than ASSERT, so a failed query still returns a default Domain and the test
    // carries on to report more.
    EXPECT_TRUE(api_.query_domain(id, vm));
    return vm;
  }

  std::set<std::string> snapshot_names(const std::string& vm_id) {
    std::vector<Domain_Snapshot> list;
    EXPECT_TRUE(api_.list_domain_snapshots(vm_id, list));
    std::set<std::string> names;
    // A set makes the comparisons ignore listing order.
    for (const auto& s : list) names.insert(s.name);
    return names;
  }

  // Volume names of the pool that contain text.
  std::set<std::string> volume_names(const std::string& pool_id, const std::string& text) {
    std::vector<Storage_Volume> list;
    // Tests pass ".B." here to count the snapshot volumes that the external kind made or left
    // behind.
    EXPECT_TRUE(api_.list_storage_volumes_name_like(pool_id, text, list));
    std::set<std::string> names;
    for (const auto& v : list) names.insert(v.name);
    return names;
  }

  std::string make_volume(const std::string& pool_id, const std::string& name) {
    Storage_Volume_Setting s;
    s.name = name;
    // 1 MiB raw volume; on failure the id stays empty and the name shows in the message.
    s.capacity = 1 << 20;
    s.format_type = Vol_Format::RAW;
    std::string id;
    EXPECT_TRUE(api_.create_storage_volume(pool_id, s, id)) << name;
    return id;
  }

  void write_guest(const std::string& vol_id, uint64_t offset, const std::string& data) {
    // Writes into the simulator's volume bytes directly, outside the CNware API, so a snapshot
    // taken later captures them. The ASSERTs return only from this helper, not from the test.
    auto res = admin_->raw().Put(
        ("/sim/volumes/" + vol_id + "/data?offset=" + std::to_string(offset)).c_str(), data,
        "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  std::string read_guest(const std::string& vol_id, uint64_t offset, size_t length) {
    sim_test::Reply r =
        admin_->get("/sim/volumes/" + vol_id + "/data",
                    {{"offset", std::to_string(offset)}, {"length", std::to_string(length)}});
    // The body is returned even on a bad status, so a failure also shows up as a mismatch in the
    // caller's comparison.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  // Makes any further CNware call fail; pending_faults() tells whether one came.
  void trap_calls() { ASSERT_TRUE(inject("", "/api/*", 500, json_spirit::Value())); }
};

}  // namespace

TEST_F(Snapshot_Sim_Test, MakeChoosesTheKind) {
  Domain vm = machine("vm-web-01");
  EXPECT_TRUE(dynamic_cast<Internal_Snapshot*>(
      Snapshot_Impl::make(vm, api_, Snapshot_Type::INTERNAL).get()));
  EXPECT_TRUE(
      dynamic_cast<Extern_Snapshot*>(Snapshot_Impl::make(vm, api_, Snapshot_Type::EXTERNAL).get()));
  // The Null type gives an empty pointer, not an object of either kind.
  EXPECT_FALSE(Snapshot_Impl::make(vm, api_, Snapshot_Type::Null));
}

TEST_F(Snapshot_Sim_Test, InternalCreateDeleteAndResidualCleanup) {
  Domain vm = machine("vm-ceph-01");
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::INTERNAL);
  ASSERT_TRUE(impl);

  // Made first and never excluded, so the del_all below must remove it.
  Snapshot_Value old_run = impl->create(module_name(1700000000), {});
  ASSERT_TRUE(old_run.is_internal());
  EXPECT_EQ(old_run.get_internal().name, module_name(1700000000));
  EXPECT_EQ(impl->extract_key(old_run), module_name(1700000000));

  // Snapshots that are not the module's: a user's, and one that merely looks like ours.
  Domain_Snapshot made;
  for (const char* user : {"before-upgrade", "Corvanta-full-latest"}) {
    Domain_Snapshot_Setting s;
    s.name = user;
    ASSERT_TRUE(api_.create_domain_snapshot(vm.id, s, made));
  }
  Snapshot_Value kept = impl->create(module_name(1700000100), {});
  ASSERT_TRUE(kept);
  // After this there are three module snapshots and two others on the machine.
  Snapshot_Value current = impl->create(module_name(1700000200), {});
  ASSERT_TRUE(current);

  // Residual clean-up keeps the excluded name and everybody else's snapshots.
  EXPECT_TRUE(impl->del_all({module_name(1700000100)}));
  // Worked result: stamps 1700000000 and 1700000200 are removed, 1700000100 is excluded, and both
  // non-module names stay.
  EXPECT_EQ(snapshot_names(vm.id), (std::set<std::string>{"before-upgrade", "Corvanta-full-latest",
                                                          module_name(1700000100)}));

  EXPECT_TRUE(impl->del(kept));
  EXPECT_EQ(snapshot_names(vm.id),
            (std::set<std::string>{"before-upgrade", "Corvanta-full-latest"}));
  Log_Capture cap;
  EXPECT_FALSE(impl->del(kept));  // already gone
  // del also takes a plain name, and here removes a user's snapshot.
  EXPECT_TRUE(impl->del("before-upgrade"));
  EXPECT_EQ(snapshot_names(vm.id), (std::set<std::string>{"Corvanta-full-latest"}));

  // An external value given to the internal kind is a programming error.
  Snapshot_Value external{Custom_Domain_Snapshot()};
  EXPECT_FALSE(impl->del(external));
  EXPECT_FALSE(impl->rollback(external));
  EXPECT_EQ(impl->extract_key(external), "");
  // Three, one for each of the del, rollback and extract_key calls just above with the external
  // value.
  EXPECT_EQ(cap.count(", !value.is_internal() is true:\n"), 3u);
}

TEST_F(Snapshot_Sim_Test, InternalResidualCleanupGoesOnAfterAFailure) {
  Domain vm = machine("vm-web-01");
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::INTERNAL);
  ASSERT_TRUE(impl->create(module_name(100), {}));
  ASSERT_TRUE(impl->create(module_name(200), {}));
  // The first deletion (the newest snapshot) fails; the older one still goes.
  ASSERT_TRUE(inject("DELETE", "/api/compute/domains/vm-web-01/snapshots/" + module_name(200), 500,
                     json_spirit::Value()));
  Log_Capture cap;
  // del_all reports false when any deletion failed, yet it goes on to the remaining snapshots.
  EXPECT_FALSE(impl->del_all({}));
  EXPECT_TRUE(cap.contains(
      "Failed to delete residual snapshot " + module_name(200) + " of VM vm-web-01.\n", LM_ERROR))
      << cap.all();
  // Only the failed one remains, so module_name(100) was deleted after the failure.
  EXPECT_EQ(snapshot_names(vm.id), (std::set<std::string>{module_name(200)}));
  // The retry succeeds, so the injected fault hit one request only.
  EXPECT_TRUE(impl->del_all({}));
  EXPECT_TRUE(snapshot_names(vm.id).empty());
}

TEST_F(Snapshot_Sim_Test, InternalIsLastSnapshot) {
  Domain vm = machine("vm-web-01");
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::INTERNAL);
  // False when the machine has no snapshot at all.
  EXPECT_FALSE(impl->is_last_snapshot(module_name(1)));  // none at all
  ASSERT_TRUE(impl->create(module_name(1), {}));
  EXPECT_TRUE(impl->is_last_snapshot(module_name(1)));
  ASSERT_TRUE(impl->create(module_name(2), {}));
  EXPECT_TRUE(impl->is_last_snapshot(module_name(2)));
  // Only the newest snapshot counts as last; an older module name is false.
  EXPECT_FALSE(impl->is_last_snapshot(module_name(1)));
  EXPECT_FALSE(impl->is_last_snapshot("unknown"));
  Log_Capture cap;
  EXPECT_FALSE(impl->is_last_snapshot(""));
  EXPECT_TRUE(cap.contains(", last is empty:\n", LM_EMERGENCY));
  // The external kind never knows.
  EXPECT_FALSE(
      Snapshot_Impl::make(vm, api_, Snapshot_Type::EXTERNAL)->is_last_snapshot(module_name(2)));
}

TEST_F(Snapshot_Sim_Test, InternalRollbackOfChosenDisks) {
  Domain vm = machine("vm-web-01");
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::INTERNAL);
  write_guest("vol-web-01-sys", 0, "sys-before");
  write_guest("vol-web-01-data", 0, "data-before");
  // Only the data volume is named, so only it is in the snapshot.
  Snapshot_Value value = impl->create(module_name(10), {"vol-web-01-data"});
  ASSERT_TRUE(value.is_internal());
  // Each "after" string has the same length as its "before" string (10 and 11 bytes), so the reads
  // below cover exactly the written bytes.
  write_guest("vol-web-01-sys", 0, "sys-after!");
  write_guest("vol-web-01-data", 0, "data-after!");

  EXPECT_TRUE(impl->rollback(value));
  EXPECT_EQ(read_guest("vol-web-01-data", 0, 11), "data-before");
  // The system disk was not in the snapshot, so rollback leaves its newer bytes.
  EXPECT_EQ(read_guest("vol-web-01-sys", 0, 10), "sys-after!");  // not in the snapshot

  Log_Capture cap;
  Domain_Snapshot gone;
  gone.name = "no-such-snapshot";
  // A name the machine does not have fails the revert and logs it.
  EXPECT_FALSE(impl->rollback(Snapshot_Value(gone)));
  EXPECT_TRUE(
      cap.contains("Failed to revert VM vm-web-01 to snapshot no-such-snapshot.\n", LM_ERROR));
}

TEST_F(Snapshot_Sim_Test, CreateFailuresGiveANullValue) {
  Domain vm = machine("vm-web-01");
  for (auto type : {Snapshot_Type::INTERNAL, Snapshot_Type::EXTERNAL}) {
    Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, type);
    // An unknown volume id is refused before any CNware call.
    trap_calls();
    Log_Capture cap;
    EXPECT_FALSE(impl->create(module_name(5), {"vol-web-01-sys", "vol-elsewhere"}));
    EXPECT_TRUE(cap.contains("Unknown volume id vol-elsewhere to create snapshot.\n", LM_ERROR));
    // Still pending, so the unknown id was refused without any request.
    EXPECT_EQ(pending_faults(), 1u);
    // A failing CNware call.
    EXPECT_FALSE(impl->create(module_name(5), {}));
    // The fault was consumed: the second create did call CNware and failed.
    EXPECT_EQ(pending_faults(), 0u);
  }
  EXPECT_TRUE(snapshot_names(vm.id).empty());
  // Neither kind left a snapshot or a snapshot volume behind.
  EXPECT_TRUE(volume_names("sp-nfs", ".B.").empty());
}

TEST_F(Snapshot_Sim_Test, ExternalCreateAndDelete) {
  Domain vm = machine("vm-web-01");
  ASSERT_EQ(vm.disks.size(), 2u);
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::EXTERNAL);
  write_guest("vol-web-01-data", 4096, "at snapshot time");
  // The external kind's key is the snapshot id (checked below), not the name given here.
  Snapshot_Value value = impl->create("ignored", {});
  ASSERT_TRUE(value.is_external());
  write_guest("vol-web-01-data", 4096, "later changes!!!");

  const Custom_Domain_Snapshot& snap = value.get_external();
  EXPECT_EQ(impl->extract_key(value), snap.id);
  EXPECT_EQ(snap.domain_id, "vm-web-01");
  ASSERT_EQ(snap.disk_infos.size(), 2u);
  std::set<std::string> origins;
  for (const Disk_Info& info : snap.disk_infos) {
    origins.insert(info.origin_vol_id);
    const Disk* disk = nullptr;
    for (const Disk& d : vm.disks)
      if (d.vol_id == info.origin_vol_id) disk = &d;
    ASSERT_TRUE(disk);
    EXPECT_EQ(info.storage_pool_id, disk->storage_pool_id);
    // Each snapshot volume is named from its disk's source file.
    EXPECT_TRUE(Extern_Snapshot::is_residual_name(
        Extern_Snapshot::residual_prefix(disk->source_file), info.vol_name))
        << info.vol_name;
    if (disk->vol_id == "vol-web-01-data") {
      // The snapshot volume still holds the 16 bytes written before creation, not the later
      // overwrite.
      EXPECT_EQ(read_guest(info.vol_id, 4096, 16), "at snapshot time");
    }
  }
  EXPECT_EQ(origins, (std::set<std::string>{"vol-web-01-sys", "vol-web-01-data"}));

  // Deleting the value deletes its volumes; a second time both fail, each logged.
  EXPECT_TRUE(impl->del(value));
  EXPECT_TRUE(volume_names("sp-nfs", ".B.").empty());
  EXPECT_TRUE(volume_names("sp-local-1", ".B.").empty());
  Log_Capture cap;
  EXPECT_FALSE(impl->del(value));
  // Two, one per volume in disk_infos, since both disks were in the snapshot.
  EXPECT_EQ(cap.count("Failed to delete extern snapshot volume: id "), 2u);

  // Rollback is not supported and asks nothing of CNware.
  trap_calls();
  EXPECT_FALSE(impl->rollback(value));
  // Still pending, so rollback sent no request.
  EXPECT_EQ(pending_faults(), 1u);
  // An internal value given to the external kind fails with an emergency log.
  EXPECT_FALSE(impl->del(Snapshot_Value(Domain_Snapshot())));
  EXPECT_TRUE(cap.contains(", !value.is_external() is true:\n", LM_EMERGENCY));
}

TEST_F(Snapshot_Sim_Test, ExternalSnapshotOfOneDiskAndItsRecordDeletion) {
  Domain vm = machine("vm-web-01");
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::EXTERNAL);
  // An empty name is accepted; only the data disk is taken.
  Snapshot_Value value = impl->create("", {"vol-web-01-data"});
  ASSERT_TRUE(value.is_external());
  ASSERT_EQ(value.get_external().disk_infos.size(), 1u);
  EXPECT_EQ(value.get_external().disk_infos[0].origin_vol_id, "vol-web-01-data");
  EXPECT_EQ(volume_names("sp-nfs", ".B.").size(), 1u);
  // The data disk's pool holds the one snapshot volume; the system disk's pool has none.
  EXPECT_TRUE(volume_names("sp-local-1", ".B.").empty());
  // Deleting by key removes the custom snapshot (and with it, in CNware, its volumes).
  EXPECT_TRUE(impl->del(impl->extract_key(value)));
  EXPECT_TRUE(volume_names("sp-nfs", ".B.").empty());
}

TEST_F(Snapshot_Sim_Test, ExternalSnapshotThatCannotBeReadBackLeavesNoVolumes) {
  Domain vm = machine("vm-web-01");
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::EXTERNAL);
  ASSERT_TRUE(inject("GET", "/api/compute/custom/domainBackup/*", 500, json_spirit::Value()));
  // The failed create must also leave no .B. volume in either pool, as checked below.
  EXPECT_FALSE(impl->create("", {}));
  EXPECT_TRUE(volume_names("sp-nfs", ".B.").empty());
  EXPECT_TRUE(volume_names("sp-local-1", ".B.").empty());
}

TEST_F(Snapshot_Sim_Test, ExternalResidualVolumesByName) {
  Domain vm = machine("vm-web-01");
  Snapshot_ptr impl = Snapshot_Impl::make(vm, api_, Snapshot_Type::EXTERNAL);
  // Residual-looking names for the data disk (on sp-nfs) and the system disk (on sp-local-1).
  const std::string data = ".B.web-01-data.raw", sys = ".B.web-01-sys.qcow2";
  make_volume("sp-nfs", data);
  make_volume("sp-nfs", data + "_1700000000123");
  make_volume("sp-nfs", data + "_12");
  make_volume("sp-nfs", data + "_1700000000999");
  make_volume("sp-local-1", sys + "_1700000000123");
  make_volume("sp-local-1", "web-01-sys.qcow2.copy");  // not a residual name at all

  // One matching volume is attached to another machine.
  Storage_Pool nfs;
  ASSERT_TRUE(api_.query_storage_pool("sp-nfs", nfs));
  Disk_Setting attach;
  attach.source = Disk_Source::MOUNT_OLD;
  attach.pool_name = nfs.name;
  attach.vol_name = data + "_1700000000999";
  // MOUNT_OLD with a pool and volume name attaches the existing volume to vm-db-01, putting it in
  // use.
  ASSERT_TRUE(api_.add_domain_disk("vm-db-01", attach));

  // Excluded disks are left alone.
  EXPECT_TRUE(impl->del_all({"vol-web-01-sys", "vol-web-01-data"}));
  // All four data volumes and the one system volume stay, since both disks were excluded.
  EXPECT_EQ(volume_names("sp-nfs", data).size(), 4u);
  EXPECT_EQ(volume_names("sp-local-1", sys).size(), 1u);

  Log_Capture cap;
  EXPECT_TRUE(impl->del_all({"vol-web-01-sys"}));
  // Worked result: the bare name and the _1700000000123 suffix are deleted; _12 is skipped as
  // unmatched and _1700000000999 as in use, each with a warning.
  EXPECT_EQ(volume_names("sp-nfs", data),
            (std::set<std::string>{data + "_12", data + "_1700000000999"}));
  // The system disk was excluded, so its residue stays.
  EXPECT_EQ(volume_names("sp-local-1", sys).size(), 1u);
  EXPECT_TRUE(
      cap.contains("Ignore deleting unmatched residual volume '" + data + "_12'.\n", LM_WARNING))
      << cap.all();
  EXPECT_TRUE(cap.contains(
      "Ignore deleting residual volume '" + data + "_1700000000999' that in use.\n", LM_WARNING));

  // A disk whose volumes cannot be listed is passed over; the next one is cleaned.
  make_volume("sp-nfs", data);
  ASSERT_TRUE(inject("GET", "/api/storage/storagePools/sp-local-1/storageVolumes*", 500,
                     json_spirit::Value()));
  // Still true although listing sp-local-1 failed; the sp-nfs disk is cleaned, so the recreated
  // bare volume goes.
  EXPECT_TRUE(impl->del_all({}));
  EXPECT_EQ(volume_names("sp-local-1", sys).size(), 1u);
  // Two left: the unmatched _12 and the attached _1700000000999.
  EXPECT_EQ(volume_names("sp-nfs", data).size(), 2u);

  EXPECT_TRUE(impl->del_all({}));
  EXPECT_TRUE(volume_names("sp-local-1", sys).empty());
  // Only the system disk and the .copy volume match; the residual volume is gone.
  EXPECT_EQ(volume_names("sp-local-1", "web-01-sys.qcow2").size(), 2u);  // the disk and the copy
  EXPECT_EQ(volume_names("sp-nfs", data).size(), 2u);
}

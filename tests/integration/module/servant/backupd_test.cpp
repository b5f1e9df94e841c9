// The servant's alerter and backup set against a real corvanta-backupd:
// alerts arrive with their ids, parameters, the job's identity and times; a
// committed set is found by the catalog queries and reads back whole.
#include "host/framework/job.h"
#include "host/framework/job_activity.h"
#include "host/framework/job_names.h"
#include "host/storage/catalog.h"
#include "host/storage/client_io.h"
#include "json/json_spirit.h"
#include "module/servant/alerter.h"
#include "module/servant/client_io_writer.h"
#include "module/servant/cnware_backup_set.h"
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace cnware;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using storage_test::Backupd_Process;

namespace {

// The job instance's id in text form. SetUp stores it as bytes in the job record, and the tests
// expect it back as the alerts' job_instance_uuid and as the backup set's uid.
const char* RUN_ID = "0b7e6a52-1111-4222-8333-944455556666";

// One corvanta-backupd serves the whole suite, so stored alerts and catalog rows pile up across
// tests. Each test gets fresh job handles and a fresh alerter.
class Servant_Backupd_Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Backupd_Process();
    ASSERT_TRUE(svc_->start()) << "corvanta-backupd did not start";
  }
  // The pointer is reset after deletion, so a later suite setup starts from the same state as the
  // first run.
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  // Both handles open "def-1": job_ with the first flag true, as the job process does, and
  // servant_ with it false. The fields written through job_ are what the alerter later reads
  // through servant_.
  void SetUp() override {
    // The job process's record, and the servant's read-only view of it.
    ASSERT_EQ(job_.open("def-1", true, true, 0750), 0);
    job_->state = corvanta::JOB_STATE_RUNNING;
    // These two times are what the state test expects: start_time always 1700000000, and end_time
    // 1700000777 once the job has finished.
    job_->start_time = 1700000000;
    job_->last_run_time = 1700000777;
    ASSERT_TRUE(corvanta::uuid_to_bytes(RUN_ID, job_->id));
    ASSERT_EQ(servant_.open("def-1", false, true, 0750), 0);
    // Points the alerter at the running service's port and key, so every alert raised below is
    // stored by backupd and can be read back by new_alerts.
    ASSERT_TRUE(alerter_.open("127.0.0.1", static_cast<uint16_t>(svc_->port), false,
                              json_spirit::Secure_String(svc_->key), -1, -1));
  }

  // The servant alerts stored since the last call, oldest first.
  std::vector<Object> new_alerts() {
    // Reads every servant alert stored so far and returns only those past seen_. For example, with
    // 3 rows already seen and one alert just raised, rows.size() is 4, the loop yields rows[3],
    // and seen_ becomes 4. This relies on backupd returning the rows oldest first and on no other
    // servant alerts arriving meanwhile.
    Value answer;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(svc_->client()->get("/d2/alerts/v1", Object{{"kind", "servant"}}, &answer));
    const Array& rows = json_spirit::object_get_array_or_throw(answer.get_obj(), "rows");
    std::vector<Object> out;
    for (size_t i = seen_; i < rows.size(); ++i) out.push_back(rows[i].get_obj());
    seen_ = rows.size();
    return out;
  }

  static Backupd_Process* svc_;
  // Static, like svc_, because the stored alerts outlive each test. Each test therefore calls
  // new_alerts() once first to skip whatever earlier tests left behind.
  static size_t seen_;
  // Declared before the handles, so it is constructed before them and destroyed after them.
  Test_Root root_;
  corvanta::Job_Activity_Handle job_, servant_;
  Alerter alerter_;
};

Backupd_Process* Servant_Backupd_Test::svc_ = nullptr;
size_t Servant_Backupd_Test::seen_ = 0;

}  // namespace

// Without bind_job the alert still goes out. Its revision and times are zero and its identity
// strings are empty.
TEST_F(Servant_Backupd_Test, AlertBeforeBindingCarriesNoIdentity) {
  new_alerts();
  alerter_.failed_start_vm("vm-a");
  auto alerts = new_alerts();
  ASSERT_EQ(alerts.size(), 1u);
  const Object& a = alerts[0];
  EXPECT_EQ(a.at("alert_id").get_uint64(), AGENT_CNWARE_WARNING_START_VM);
  EXPECT_EQ(a.at("params"), Value(Array{"vm-a"}));
  EXPECT_EQ(a.at("job_revision").get_int64(), 0);
  for (const char* key : {"host_uuid", "resource_uuid", "def_id", "job_instance_uuid"})
    EXPECT_EQ(a.at(key).get_str(), "") << key;
  EXPECT_EQ(a.at("start_time").get_int64(), 0);
  EXPECT_EQ(a.at("end_time").get_int64(), 0);
}

TEST_F(Servant_Backupd_Test, AlertCarriesTheJobAndItsTimesByState) {
  // Revision 42 and the three strings are given here. The job instance id and the times come from
  // the shared record through servant_.
  alerter_.bind_job(&servant_, 42, "host-uuid", "res-uuid", "def-1");
  struct Case {
    corvanta::Job_State state;
    int64_t end_time;
  };
  // Running and canceling jobs report no end time. Completed, canceled and failed ones report the
  // record's last_run_time.
  const Case cases[] = {
      {corvanta::JOB_STATE_RUNNING, 0},
      {corvanta::JOB_STATE_CANCELING, 0},
      {corvanta::JOB_STATE_COMPLETED, 1700000777},
      {corvanta::JOB_STATE_CANCELED, 1700000777},
      {corvanta::JOB_STATE_ERROR, 1700000777},
  };
  new_alerts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Only the state changes between cases. Each alert is raised after the write, so it shows the
    // state just set.
    job_->state = c.state;  // written by the job process, seen through the servant's mapping
    alerter_.ignore_tags_on_fail("vm-b");
    auto alerts = new_alerts();
    ASSERT_EQ(alerts.size(), 1u);
    const Object& a = alerts[0];
    EXPECT_EQ(a.at("alert_id").get_uint64(), AGENT_CNWARE_WARNING_IGNORE_TAGS);
    // The code 15 is the alert id masked to its low 20 bits, as the next test checks for every id:
    // the id ends in f, which gives 15.
    EXPECT_EQ(a.at("level").get_int(), 5);
    EXPECT_EQ(a.at("code").get_int(), 15);
    EXPECT_EQ(a.at("job_revision").get_int64(), 42);
    EXPECT_EQ(a.at("host_uuid").get_str(), "host-uuid");
    EXPECT_EQ(a.at("resource_uuid").get_str(), "res-uuid");
    EXPECT_EQ(a.at("def_id").get_str(), "def-1");
    EXPECT_EQ(a.at("job_instance_uuid").get_str(), RUN_ID);
    EXPECT_EQ(a.at("start_time").get_int64(), 1700000000);
    EXPECT_EQ(a.at("end_time").get_int64(), c.end_time);
  }
}

TEST_F(Servant_Backupd_Test, EveryAlertWithItsIdAndParameters) {
  alerter_.bind_job(&servant_, 1, "h", "r", "def-1");
  struct Case {
    std::function<void(Alerter&)> raise;
    uint64_t id;
    Array params;
  };
  // One case per alert method, each with the id and parameter array it must produce. Parameters
  // keep their JSON types: the 2 and 3u arrive as numbers, not strings.
  const Case cases[] = {
      {[](Alerter& a) { a.failed_clean_residual_snapshot("vm"); }, 0x50000031f0000004ull, {"vm"}},
      {[](Alerter& a) { a.failed_create_snapshot("vm", "snap"); },
       0x70000031f0000005ull,
       {"vm", "snap"}},
      {[](Alerter& a) { a.failed_delete_snapshot("vm", 2, "key-1"); },
       0x70000031f0000006ull,
       {"vm", 2, "key-1"}},
      {[](Alerter& a) { a.failed_backup_due_space("vm", "sp-1"); },
       0x70000031f0000007ull,
       {"vm", "sp-1"}},
      {[](Alerter& a) { a.failed_start_vm("vm"); }, 0x50000031f000000aull, {"vm"}},
      {[](Alerter& a) { a.change_full_due_bset("vm"); }, 0x50000031f000000bull, {"vm"}},
      {[](Alerter& a) { a.change_full_due_disk_change("vm"); }, 0x50000031f000000cull, {"vm"}},
      {[](Alerter& a) { a.change_full_due_disk_type("vm"); }, 0x50000031f000000dull, {"vm"}},
      {[](Alerter& a) { a.change_full_due_lack_snapshot("vm", "snap-0"); },
       0x50000031f000000eull,
       {"vm", "snap-0"}},
      {[](Alerter& a) { a.ignore_tags_on_fail("vm"); }, 0x50000031f000000full, {"vm"}},
      {[](Alerter& a) { a.failed_backup_due_mix_type("vm"); }, 0x70000031f0000011ull, {"vm"}},
      {[](Alerter& a) { a.failed_backup_due_vm_status("vm", 3u); },
       0x70000031f0000012ull,
       {"vm", 3}},
  };
  new_alerts();
  // All cases are raised before one fetch. The check below pairs alerts[i] with cases[i], so it
  // depends on new_alerts keeping the order in which they were raised.
  for (const Case& c : cases) c.raise(alerter_);
  auto alerts = new_alerts();
  ASSERT_EQ(alerts.size(), std::size(cases));
  for (size_t i = 0; i < alerts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(alerts[i].at("alert_id").get_uint64(), cases[i].id);
    // The code field is the low 20 bits of the id. For example, 0x70000031f0000012 & 0xFFFFF gives
    // 0x12, that is 18.
    EXPECT_EQ(alerts[i].at("code").get_uint64(), cases[i].id & 0xFFFFF);
    EXPECT_EQ(alerts[i].at("params"), Value(cases[i].params));
  }
}

// Four threads raise five alerts each, at the same time, through the one shared alerter_, captured
// by this.
TEST_F(Servant_Backupd_Test, AlertsFromManyThreadsAllArrive) {
  alerter_.bind_job(&servant_, 1, "h", "r", "def-1");
  new_alerts();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i)
        alerter_.failed_create_snapshot("vm-" + std::to_string(t), "snap-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto alerts = new_alerts();
  // 4 × 5 = 20. Order across threads is not checked, only the count and the distinct pairs.
  ASSERT_EQ(alerts.size(), 20u);
  std::set<std::string> got;
  for (auto& a : alerts) {
    const Array& p = a.at("params").get_array();
    got.insert(p.at(0).get_str() + "/" + p.at(1).get_str());
  }
  // Each "vm-t/snap-i" pair is unique, so 20 distinct entries show that no alert was lost or sent
  // twice.
  EXPECT_EQ(got.size(), 20u);
}

// A committed set carries every key the reader needs: the queries of the
// restore and of the incremental backup find it, and it reads back whole.
TEST_F(Servant_Backupd_Test, CommittedSetIsFoundAndReadsBack) {
  CNware_Backup_Set set;
  set.uuid = "7a1c2a9e-0d3b-4c55-8a77-1e2f3a4b5c6d";
  set.name = "nightly";
  set.type = corvanta::job_def_subtype_to_string(corvanta::JOB_DEFINITION_SUBTYPE_FULL);
  set.uid = RUN_ID;
  // A full set is its own incarnation and its own only base. The restore check at the end relies
  // on this.
  set.incarnation = set.uuid;
  // Chained assignment: uri and host_uuid both become "host-uuid".
  set.uri = set.host_uuid = "host-uuid";
  set.resource_uuid = "res-uuid";
  set.instance_version = "8.2.3";
  set.size = 1024;
  set.source_size = 4096;
  set.start_time = 1700000000;
  set.end_time = 1700000100;
  set.base_uuids = {set.uuid};
  set.vm_id = "dom-1";
  set.vm_name = "erp";
  set.snapshot_name = "snap-full-1700000000";
  set.vm_info.cpu_cores = 2;
  set.vm_info.mem_size = 1 << 30;
  CNware_Backup_Set::Disk disk;
  disk.vol_id = "vol-1";
  disk.size = 4096;
  set.disks.push_back(disk);
  CNware_Backup_Set::NIC nic;
  nic.mac = "0c:00:00:00:00:01";
  nic.vpc = CNware_Backup_Set::VPC{"pn-1", "vpc-1"};
  set.nics.push_back(nic);
  set.aggregates.push_back(CNware_Backup_Set::Aggregate());

  // One chunk written through the storage service, as a disk backup writes it.
  corvanta::Pool_Info pool = svc_->create_pool("servant-pool", false);
  ASSERT_FALSE(pool.uuid.empty());
  // The chunk's path is built from the set's vm_id, the disk's vol_id and the start time. The
  // piece added after writing records the same path.
  const std::string path = "/dom-1/vol-1_1700000000_full_0";
  corvanta::Client_IO_Ex io;
  ASSERT_TRUE(io.connect(pool.url + "/host-uuid", svc_->options())) << io.error();
  ASSERT_TRUE(io.open(path, corvanta::Client_IO_Ex::MODE_WRITE)) << io.error();
  {
    uint8_t set_uuid[16];
    ASSERT_TRUE(corvanta::uuid_to_bytes(set.uuid, set_uuid));
    Client_IO_Writer writer(io, 4096);
    ASSERT_TRUE(writer.init_image(set_uuid, 4096));
    // Writes the single range starting at 0 of length 16384. The callback fills each buffer with
    // (offset + i) % 251, so the byte at offset 251 is 0. It returns len to report a full buffer.
    ASSERT_TRUE(writer.write({{0, 16384}}, nullptr, [](char* buf, size_t len, uint64_t offset) {
      for (size_t i = 0; i < len; ++i) buf[i] = static_cast<char>((offset + i) % 251);
      return static_cast<int64_t>(len);
    }));
  }
  ASSERT_TRUE(io.close()) << io.error();
  set.pieces.push_back(corvanta::Backup_Piece{path, 16384, {}, "vol-1"});
  // Read after close, so the storage size is taken once the chunk's writing is done.
  set.add_storage(pool.uuid, io.storage_size(), Object{{"code_name", "reborn"}});

  corvanta::RESTful_Catalog_Operator catalog("127.0.0.1", static_cast<uint16_t>(svc_->port), false,
                                             json_spirit::Secure_String(svc_->key), -1, 10);
  ASSERT_TRUE(catalog.commit(set, true)) << catalog.error();

  // Serialised once, before any read, as the reference for every query below.
  Object written;
  set.dump(written);
  // The first query finds the set by its uuid. The second is the incremental lookup: the newest
  // set for this resource, host and VM by backup start time, limited to one row.
  const Object queries[] = {
      Object{{"uuid", set.uuid}},
      Object{{"resource_uuid", "res-uuid"},
             {"host_uuid", "host-uuid"},
             {"vm_id", "dom-1"},
             {"order", "desc"},
             {"sort", "backup_start_time"},
             {"limit", 1}},
  };
  for (const Object& query : queries) {
    Array rows;
    ASSERT_TRUE(catalog.get_view("cnware", "catalogs", query, rows)) << catalog.error();
    ASSERT_FALSE(rows.empty());
    CNware_Backup_Set back;
    // Uses the last row. The uuid query matches one set, and the incremental query is limited to
    // one.
    ASSERT_TRUE(load_backup_set(rows.back().get_obj(), back));
    Object read;
    back.dump(read);
    // every key the reader reads comes back as it was written
    for (const char* key : {"uuid",
                            "name",
                            "type",
                            "uid",
                            "incarnation",
                            "uri",
                            "instance_version",
                            "size",
                            "source_size",
                            "storages",
                            "pieces",
                            "vm_id",
                            "vm_name",
                            "owner_host_id",
                            "owner_host_name",
                            "snapshot_name",
                            "vm_info",
                            "disks",
                            "cdroms",
                            "nics",
                            "aggregates",
                            "vm_extended_attrs",
                            "config_version"})
      EXPECT_EQ(read.at(key), written.at(key)) << key;
  }

  // For a full set the restore chain holds only the set itself, so its incarnation must be its own
  // uuid.
  Array chain;
  ASSERT_TRUE(catalog.get_view(
      "cnware", "restore",
      Object{{"resource_uuid", "res-uuid"}, {"vm_id", "dom-1"}, {"set_uuid", set.uuid}}, chain))
      << catalog.error();
  ASSERT_EQ(chain.size(), 1u);
  CNware_Backup_Set full;
  EXPECT_TRUE(load_backup_set(chain[0].get_obj(), full));
  EXPECT_EQ(full.incarnation, set.uuid);
}

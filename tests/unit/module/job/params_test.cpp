// Servant parameters: dump and load of the shared, backup and restore keys,
// load failures and their messages, secrets, and the option limits.
#include "module/job/params.h"

#include "host/log_capture.h"
#include "json/json_spirit.h"

#include <gtest/gtest.h>

#include <string>

using namespace cnware;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Distinct values, so the tests can search logs and masked text for each secret.
const char* PASSWORD = "cnw-pass-Zq81";
const char* CEPH_KEY = "AQBceph-key-77==";
const char* ACCESS_KEY = "access-key-4711";

// A storage entry with every member set, so that a round trip compares all of them.
Stor_Info storage(const std::string& uuid) {
  Stor_Info s;
  s.id = 9;
  s.uuid = uuid;
  s.name = "ceph-" + uuid;
  s.type = "RBD";
  s.host_uuid = "platform-1";
  s.username = "backup";
  s.password = CEPH_KEY;
  s.extended_attrs.set("rbd_cache", "false");
  return s;
}

// Every shared member away from its default.
void fill(Params& p) {
  p.backupd_ssl = true;
  p.backupd_port = 7781;
  p.backupd_host = "storage.local";
  p.access_key = ACCESS_KEY;
  p.retries = 7;
  p.retry_interval = 30;
  p.max_reconnect_secs = 90;
  p.parallel_disks_per_vm = 4;
  p.parallel_workers_per_disk = 5;
  p.parallel_vms_per_host = 9;
  p.parallel_vms = 3;
  p.channels = 11;
  // 2^40 does not fit in 32 bits, so a narrower carrier would show up in the comparison.
  p.max_avail_mount_disks = 1ull << 40;
  p.def_id = "def-1";
  p.host_uuid = "platform-1";
  p.agent_vm_id = "vm-agent";
  p.resource_uuid = "res-1";
  p.job_revision = -5;
  p.login.host = "cnware.local";
  p.login.port = 8443;
  p.login.ssl = true;
  p.login.username = "admin";
  p.login.password = PASSWORD;
  p.ceph_storages = {storage("store-a"), storage("store-b")};
  p.client_io_opts.pool_url = "file:///pool";
  p.client_io_opts.compression_method = corvanta::COMPR_LZ4;
  p.client_io_opts.rate_limits.bytes_per_second = 1000;
  p.client_io_opts.set_access_key(json_spirit::Secure_String(ACCESS_KEY));
}

Backup_Params backup_params() {
  Backup_Params p;
  fill(p);
  p.backup_type = corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL;
  p.reserve_snapshot = true;
  p.valid_data_backup = true;
  p.storage_reserved_percent = 15;
  p.read_buffer_size = 65536;
  p.storage_reserved_bytes = 5000000000ull;
  p.pool_url = "file:///pool/platform-1";
  p.catalog = Object{{"name", "job"}, {"agent", "agent-1"}, {"pool_uuid", "pool-1"}};
  return p;
}

// Dumps the params into a fresh value, which becomes the message object.
Value message(const Params& p) {
  Value v;
  p >> v;
  return v;
}

// parallel_vms_per_host and channels are left out because the message does not carry them. Login,
// storages and I/O options are compared through their own dumps.
void expect_shared_equal(const Params& a, const Params& b) {
  EXPECT_EQ(a.backupd_ssl, b.backupd_ssl);
  EXPECT_EQ(a.backupd_port, b.backupd_port);
  EXPECT_EQ(a.backupd_host, b.backupd_host);
  EXPECT_EQ(a.access_key, b.access_key);
  EXPECT_EQ(a.retries, b.retries);
  EXPECT_EQ(a.retry_interval, b.retry_interval);
  EXPECT_EQ(a.max_reconnect_secs, b.max_reconnect_secs);
  EXPECT_EQ(a.parallel_disks_per_vm, b.parallel_disks_per_vm);
  EXPECT_EQ(a.parallel_workers_per_disk, b.parallel_workers_per_disk);
  EXPECT_EQ(a.parallel_vms, b.parallel_vms);
  EXPECT_EQ(a.max_avail_mount_disks, b.max_avail_mount_disks);
  EXPECT_EQ(a.def_id, b.def_id);
  EXPECT_EQ(a.host_uuid, b.host_uuid);
  EXPECT_EQ(a.agent_vm_id, b.agent_vm_id);
  EXPECT_EQ(a.resource_uuid, b.resource_uuid);
  EXPECT_EQ(a.job_revision, b.job_revision);
  Object la, lb;
  a.login >> la;
  b.login >> lb;
  EXPECT_EQ(la, lb);
  ASSERT_EQ(a.ceph_storages.size(), b.ceph_storages.size());
  for (size_t i = 0; i < a.ceph_storages.size(); ++i) {
    Object sa, sb;
    a.ceph_storages[i] >> sa;
    b.ceph_storages[i] >> sb;
    EXPECT_EQ(sa, sb) << i;
  }
  Value oa, ob;
  a.client_io_opts >> oa;
  b.client_io_opts >> ob;
  EXPECT_EQ(oa, ob);
}

// The message with some keys replaced or removed (null removes).
Value changed(const Value& msg, const Object& changes) {
  Value v = msg;
  for (auto& [key, value] : changes) {
    if (value.is_null())
      v.get_obj().erase(key);
    else
      v.get_obj().set(key, value);
  }
  return v;
}

}  // namespace

TEST(Params, BackupRoundTripGivesEveryMemberBack) {
  Backup_Params p = backup_params();
  Value msg = message(p);
  const Object& o = msg.get_obj();
  // Executor-only members never appear in the message.
  EXPECT_EQ(o.count("parallel_vms_per_host"), 0u);
  EXPECT_EQ(o.count("channels"), 0u);

  Backup_Params back;
  ASSERT_TRUE(back << msg);
  expect_shared_equal(p, back);
  EXPECT_EQ(back.backup_type, corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL);
  EXPECT_TRUE(back.reserve_snapshot);
  EXPECT_TRUE(back.valid_data_backup);
  EXPECT_EQ(back.storage_reserved_percent, 15);
  EXPECT_EQ(back.read_buffer_size, 65536u);
  EXPECT_EQ(back.storage_reserved_bytes, 5000000000ull);
  EXPECT_EQ(back.pool_url, p.pool_url);
  EXPECT_EQ(back.catalog, p.catalog);
  // executor-only members are not carried
  EXPECT_EQ(back.parallel_vms_per_host, 2);
  EXPECT_EQ(back.channels, 2);
  // and the loaded record dumps the same message
  EXPECT_EQ(message(back), msg);
}

TEST(Params, RestoreRoundTripGivesEveryMemberBack) {
  Restore_Params p;
  fill(p);
  p.restore_type = corvanta::JOB_DEFINITION_SUBTYPE_VM;
  p.write_buffer_size = 131072;
  p.reserve_mac = p.restore_cdroms = p.restore_tags = p.start_vm = true;
  p.allow_clear_snapshot = p.original_restore = true;
  p.duplicate_vm = "rename";
  p.pool_uuid = "pool-2";
  Value msg = message(p);

  Restore_Params back;
  ASSERT_TRUE(back << msg);
  expect_shared_equal(p, back);
  EXPECT_EQ(back.restore_type, corvanta::JOB_DEFINITION_SUBTYPE_VM);
  EXPECT_EQ(back.write_buffer_size, 131072u);
  EXPECT_TRUE(back.reserve_mac && back.restore_cdroms && back.restore_tags && back.start_vm &&
              back.allow_clear_snapshot && back.original_restore);
  EXPECT_EQ(back.duplicate_vm, "rename");
  EXPECT_EQ(back.pool_uuid, "pool-2");
  EXPECT_EQ(message(back), msg);
}

TEST(Params, DumpKeepsOtherKeysAndTurnsNonObjectsIntoObjects) {
  Value v = Object{{"entry", Object{{"id", "vm-1"}}}, {"retries", 1}};
  // Dumping into an object keeps unrelated keys such as entry and overwrites shared ones such as
  // retries.
  backup_params() >> v;
  EXPECT_EQ(v.get_obj().at("entry").get_obj().at("id").get_str(), "vm-1");
  EXPECT_EQ(v.get_obj().at("retries").get_uint64(), 7u);  // replaced

  Value n = 5;
  // A non-object target is replaced by an object. The untouched restore params dump their default
  // write buffer size of 8388608.
  Restore_Params() >> n;
  ASSERT_EQ(n.type(), json_spirit::obj_type);
  EXPECT_EQ(n.get_obj().at("write_buffer_size").get_uint64(), 8388608u);
}

// The secrets travel as secure strings, so masked texts and logs never show them.
TEST(Params, SecretsAreDumpedAsSecureStrings) {
  Value msg = message(backup_params());
  const Object& o = msg.get_obj();
  EXPECT_EQ(o.at("access_key").type(), json_spirit::secure_str_type);
  EXPECT_EQ(o.at("login").get_obj().at("password").type(), json_spirit::secure_str_type);
  for (auto& s : o.at("ceph_storages").get_array())
    EXPECT_EQ(s.get_obj().at("password").type(), json_spirit::secure_str_type);
  // The masked text must show none of the three secrets.
  std::string masked = json_spirit::write(msg, json_spirit::MASK_SECRETS);
  EXPECT_EQ(masked.find(PASSWORD), std::string::npos);
  EXPECT_EQ(masked.find(CEPH_KEY), std::string::npos);
  EXPECT_EQ(masked.find(ACCESS_KEY), std::string::npos);

  // Plain strings, as a message read from text carries them, load too.
  Value text = json_spirit::read_or_throw(json_spirit::write(msg));
  Backup_Params back;
  ASSERT_TRUE(back << text);
  EXPECT_EQ(back.login.password.view(), PASSWORD);
  EXPECT_EQ(back.access_key.view(), ACCESS_KEY);
  EXPECT_EQ(back.ceph_storages.at(1).password.view(), CEPH_KEY);
}

TEST(Params, BackupLoadCases) {
  const Value msg = message(backup_params());
  struct Case {
    const char* name;
    Object changes;
    bool ok;
    const char* log;  // expected in the error log when the load fails
  };
  // valid_data_backup is optional, but reserve_snapshot is required. Out-of-range retries and
  // non-object storage elements still load. Failures in shared keys use the "CNware params"
  // prefix, and backup keys use "CNware backup params".
  const Case cases[] = {
      {"no valid_data_backup", Object{{"valid_data_backup", Value()}}, true, ""},
      {"no reserve_snapshot", Object{{"reserve_snapshot", Value()}}, false,
       "Failed to load CNware backup params: key 'reserve_snapshot' not found\n"},
      {"catalog not an object", Object{{"catalog", "x"}}, false,
       "Failed to load CNware backup params: key 'catalog' holds string, not object\n"},
      {"retries 300", Object{{"retries", 300}}, true, ""},
      {"empty ceph_storages", Object{{"ceph_storages", Array{}}}, true, ""},
      {"ceph_storages with a number", Object{{"ceph_storages", Array{1}}}, true, ""},
      {"ceph_storages element without name",
       Object{{"ceph_storages", Array{Object{{"storage_uuid", "s"}, {"password", CEPH_KEY}}}}},
       false, "Failed to load CNware params: Failed to load elem content from JSON\n"},
      {"no def_id", Object{{"def_id", Value()}}, false,
       "Failed to load CNware params: key 'def_id' not found\n"},
      {"access_key a number", Object{{"access_key", 5}}, false,
       "Failed to load CNware params: key 'access_key' holds integer, not string\n"},
      {"login an array", Object{{"login", Array{}}}, false,
       "Failed to load CNware params: key 'login' holds array, not object\n"},
      {"bad I/O options", Object{{"client_io_opts", Object{{"server_side_dedup", "yes"}}}}, false,
       "Failed to load CNware params: invalid I/O options.\n"},
      {"login without port",
       Object{
           {"login",
            Object{{"host", "h"}, {"ssl", false}, {"username", "admin"}, {"password", PASSWORD}}}},
       false, "Failed to load CNware params: invalid Login entry.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::Log_Capture cap;
    Backup_Params p;
    EXPECT_EQ(p << changed(msg, c.changes), c.ok);
    if (c.ok) {
      // An empty search text matches any error-level line, so this checks that nothing at all was
      // logged as an error.
      EXPECT_FALSE(cap.contains("", LM_ERROR)) << cap.all();
    } else {
      EXPECT_TRUE(cap.contains(c.log, LM_ERROR)) << cap.all();
    }
    // no message ever shows a secret
    for (const char* secret : {PASSWORD, CEPH_KEY, ACCESS_KEY})
      EXPECT_EQ(cap.all().find(secret), std::string::npos) << cap.all();
  }
}

TEST(Params, LoadedValuesAsTheyCome) {
  const Value msg = message(backup_params());
  Backup_Params p;
  // Each change here is accepted. The check then shows how the values are stored.
  ASSERT_TRUE(p << changed(msg, Object{{"valid_data_backup", Value()},
                                       {"retries", 300},
                                       {"ceph_storages", Array{}},
                                       {"parallel_vms", 70000}}));
  EXPECT_FALSE(p.valid_data_backup);
  // 300 does not fit the member, so 300 - 256 leaves 44. 70000 - 65536 likewise leaves 4464 below;
  // neither is clamped.
  EXPECT_EQ(p.retries, 44);         // low 8 bits, not clamped to 10
  EXPECT_EQ(p.parallel_vms, 4464);  // low 16 bits
  EXPECT_TRUE(p.ceph_storages.empty());
}

TEST(Params, BadLoginFailsAfterEveryScalarWasLoaded) {
  Value msg = message(backup_params());
  // Only the login's port is removed. The members loaded before the failing login keep their
  // values, and the backup keys are never read.
  msg.get_obj().at("login").get_obj().erase("port");
  Backup_Params p;
  EXPECT_FALSE(p << msg);
  EXPECT_EQ(p.def_id, "def-1");
  EXPECT_EQ(p.job_revision, -5);
  EXPECT_EQ(p.access_key.view(), ACCESS_KEY);
  EXPECT_EQ(p.ceph_storages.size(), 2u);
  EXPECT_EQ(p.client_io_opts.rate_limits.bytes_per_second, 1000u);
  // the backup keys are not reached
  EXPECT_FALSE(p.reserve_snapshot);
  EXPECT_EQ(p.backup_type, 0);
}

TEST(Params, RestoreKeysAreRequired) {
  Restore_Params r;
  fill(r);
  const Value msg = message(r);
  // Removing any one restore key fails the load, and the log names the missing key with the
  // restore prefix.
  for (const char* key :
       {"restore_type", "write_buffer_size", "reserve_mac", "restore_cdroms", "restore_tags",
        "start_vm", "allow_clear_snapshot", "original_restore", "duplicate_vm", "pool_uuid"}) {
    SCOPED_TRACE(key);
    corvanta::Log_Capture cap;
    Restore_Params p;
    EXPECT_FALSE(p << changed(msg, Object{{key, Value()}}));
    EXPECT_TRUE(cap.contains(
        std::string("Failed to load CNware restore params: key '") + key + "' not found\n",
        LM_ERROR))
        << cap.all();
  }
}

TEST(Params, NonObjectMessageFails) {
  corvanta::Log_Capture cap;
  Backup_Params p;
  // The message prefix names the value's actual type.
  EXPECT_FALSE(p << Value(Array{}));
  EXPECT_TRUE(cap.contains("Failed to load CNware params: value is an array, not object\n"))
      << cap.all();
}

TEST(Option_Threshold, Clamp) {
  struct Case {
    const Option_Threshold& t;
    int64_t value, expected;
  };
  // Values below the minimum are raised, and values above the maximum are lowered. For example,
  // PARALLEL_VMS turns 0 into 1 and 17 into 16. READ_BUFFER_SIZE turns 1 into 65536 and 2^40 into
  // 8388608. A RETRY_INTERVAL of 0 stays 0.
  const Case cases[] = {
      {Option_Threshold::PARALLEL_VMS, 0, 1},
      {Option_Threshold::PARALLEL_VMS, 17, 16},
      {Option_Threshold::PARALLEL_VMS, 7, 7},
      {Option_Threshold::PARALLEL_DISKS_PER_VM, -3, 1},
      {Option_Threshold::READ_BUFFER_SIZE, 1, 65536},
      {Option_Threshold::READ_BUFFER_SIZE, 1ll << 40, 8388608},
      {Option_Threshold::MAX_RECONNECT_SECS, 10, 60},
      {Option_Threshold::RETRY_INTERVAL, 0, 0},
      {Option_Threshold::RETRIES, 300, 10},
      {Option_Threshold::STORAGE_RESERVED_PERCENT, 101, 100},
      {Option_Threshold::CHANNELS, 65, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.clamp(c.value), c.expected) << c.value;
  // static_assert shows that the default and clamp() can be evaluated at compile time.
  static_assert(Option_Threshold::WRITE_BUFFER_SIZE.def == 8388608);
  static_assert(Option_Threshold::PARALLEL_VMS_PER_HOST.clamp(20) == 16);
}

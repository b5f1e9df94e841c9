/*
 * Tests loading and dumping of host, resource, storage, tag, task and port group records through
 * their << and >> operators. Host cases are built by host_with from the fixed HOST object plus
 * extra keys. The checks cover numeric conversions, required keys, keys written only when set, and
 * the text logged through Log_Capture when loading fails.
 */
#include "module/client/dto/cluster.h"
#include "module/client/dto/host.h"
#include "module/client/dto/port_group.h"
#include "module/client/dto/storage_pool.h"
#include "module/client/dto/storage_resource.h"
#include "module/client/dto/storage_store.h"
#include "module/client/dto/storage_volume.h"
#include "module/client/dto/tag.h"
#include "module/client/dto/task.h"

#include "dto_test_util.h"
#include "host/log_capture.h"

#include <gtest/gtest.h>

using namespace cnware;
using dto_test::dump;
using dto_test::dump_text;
using dto_test::parse;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Has every key the host needs except kvVersion, which each case supplies, so host_with("{}")
// fails on that key.
const char HOST[] = R"({"id":"h1","name":"node-1","hostname":"cnw-node-1","ip":"10.0.0.1",
    "cpuArchitecture":"x86_64","cpuCores":32,"cpuSockets":2,"cpuCoresPerSocket":16,
    "memory":274877906944,"storage":4000000000000,"isConnected":true,"isMaintain":false})";

// Adds or replaces keys from extra over HOST. Unlike domain_with, a null value is set rather than
// erased.
Object host_with(const std::string& extra) {
  Object obj = parse(HOST);
  for (auto& [key, value] : parse(extra)) obj.set(key, value);
  return obj;
}

}  // namespace

// Before version 9.3.0, freeAllocationMemory is taken as GiB and multiplied by 2^30, so 2 becomes
// 2147483648 and 1.5 becomes 1610612736. From 9.3.0 on, the value is used as bytes. Fractions are
// truncated, a leading V is accepted, and negatives clamp to 0 while huge values clamp to
// UINT64_MAX. A missing value or a string leaves the preset 7.
TEST(Host, FreeAllocationMemoryUnitFollowsVersion) {
  struct Case {
    const char* extra;
    uint64_t expect;  // starting from 7
  };
  const Case cases[] = {
      {R"({"kvVersion":"9.2.5","freeAllocationMemory":2})", 2147483648ull},
      {R"({"kvVersion":"9.3.0","freeAllocationMemory":2147483648})", 2147483648ull},
      {R"({"kvVersion":"V9.3.1","freeAllocationMemory":1024})", 1024},
      {R"({"kvVersion":"8.1","freeAllocationMemory":1.5})", 1610612736ull},
      {R"({"kvVersion":"10.0.0","freeAllocationMemory":4096.9})", 4096},  // truncated
      {R"({"kvVersion":"9.2.0"})", 7},                                    // absent: unchanged
      {R"({"kvVersion":"9.2.0","freeAllocationMemory":"2"})", 7},
      // an unreadable version counts as older than 9.3.0
      {R"({"kvVersion":"unknown","freeAllocationMemory":1})", 1073741824ull},
      // nonsense figures never wrap around
      {R"({"kvVersion":"9.3.0","freeAllocationMemory":-5})", 0},
      {R"({"kvVersion":"9.0.0","freeAllocationMemory":1e30})", UINT64_MAX},
  };
  for (auto& c : cases) {
    Host h;
    // Presetting 7 shows whether a case changed the field or left it alone.
    h.allocable_memory = 7;
    ASSERT_TRUE(h << host_with(c.extra)) << c.extra;
    EXPECT_EQ(h.allocable_memory, c.expect) << c.extra;
  }
  corvanta::Log_Capture cap;
  Host h;
  // kvVersion is required even though freeAllocationMemory is optional.
  EXPECT_FALSE(h << host_with("{}"));
  EXPECT_TRUE(cap.contains("Failed to load host, details: key 'kvVersion' not found", LM_ERROR));
}

// cpuRate is written even at 0.0 because it was reported. memoryRate, storageRate and cpuUsageMhz
// were never given and are left out. memoryUsage is not written either, though it was given as 0.
TEST(Host, RatesWrittenOnlyWhenReported) {
  Host h;
  ASSERT_TRUE(h << host_with(R"({"kvVersion":"9.3.0","cpuRate":0.0,"memoryUsage":0})"));
  Object out = dump(h);
  EXPECT_EQ(out.at("cpuRate").get_real(), 0.0);
  EXPECT_EQ(out.count("memoryRate") + out.count("storageRate") + out.count("cpuUsageMhz"), 0u);
  EXPECT_EQ(out.count("memoryUsage") + out.count("freeAllocationMemory") + out.count("remark"), 0u);
}

// connected is a three-state JSON_Bool. true and false load as such, and null loads as unset and
// is left out of the dump. A string, or no key at all, keeps the preset FALSE. The figures are
// required, and usedMem 16 reads as the real 16.0.
TEST(Resource_Figures, ConnectedTriStateAndRequiredReals) {
  const char figures[] = R"("cpu":8,"cpuRate":0.5,"usedCpu":4,"memory":64.0,"memoryRate":0.25,
      "usedMem":16,"storage":1000,"storageRate":0.1,"useStorage":100)";
  struct Case {
    const char* connected;
    JSON_Bool expect;
    const char* dumped;  // "connected" in the dump, "" when absent
  };
  const Case cases[] = {
      {R"("connected":true,)", JSON_Bool::JS_TRUE, "true"},
      {R"("connected":false,)", JSON_Bool::JS_FALSE, "false"},
      {R"("connected":null,)", JSON_Bool::JS_UNSET, ""},
      {R"("connected":"yes",)", JSON_Bool::JS_FALSE, "false"},  // other kind: unchanged
      {"", JSON_Bool::JS_FALSE, "false"},
  };
  for (auto& c : cases) {
    Cluster_Resource r;
    r.connected = JSON_Bool::JS_FALSE;
    // The connected fragment carries its own trailing comma, so an empty fragment still leaves
    // valid JSON.
    ASSERT_TRUE(r << parse(std::string("{") + c.connected + figures + "}")) << c.connected;
    EXPECT_EQ(r.connected, c.expect) << c.connected;
    EXPECT_EQ(r.used_memory, 16.0);
    Object out = dump(r);
    if (*c.dumped) {
      EXPECT_EQ(json_spirit::write(out.at("connected")), c.dumped);
    } else {
      EXPECT_EQ(out.count("connected"), 0u);
    }
  }
  Host_Resource h;
  // Host_Resource loads the same keys but does not write connected, even after loading true.
  ASSERT_TRUE(h << parse(std::string("{\"connected\":true,") + figures + "}"));
  EXPECT_EQ(dump(h).count("connected"), 0u);

  corvanta::Log_Capture cap;
  Host_Resource missing;
  // Host_Resource logs under the cluster resource message, and the first missing figure it names
  // is cpuRate.
  EXPECT_FALSE(missing << parse(R"({"cpu":8})"));
  EXPECT_TRUE(cap.contains("Failed to load cluster resource, details: key 'cpuRate' not found"));
}

// A pool without spHostRelationRspList still loads, with host_relation empty, and the dump writes
// that key as an empty array. capacity 0 is not written. type 4 and storageType 3 both read as
// DISTRIBUTE in their own enumerations.
TEST(Storage_Pool, RelationsAlwaysWritten) {
  const char pool[] = R"({"id":"sp1","name":"ceph","status":2,"storageResourceId":"r",
      "storageResourceName":"rn","storageSanId":"s","storageSanName":"sn","storageType":3,
      "type":4,"useType":1,"capacity":0)";
  Storage_Pool p;
  ASSERT_TRUE(p << parse(std::string(pool) + "}"));
  EXPECT_TRUE(p.host_relation.empty());
  Object out = dump(p);
  EXPECT_EQ(out.at("spHostRelationRspList"), Value(json_spirit::Array{}));
  EXPECT_EQ(out.count("capacity"), 0u);
  EXPECT_EQ(p.type, Storage_Pool::Type::DISTRIBUTE);
  EXPECT_EQ(p.storage_type, Storage_Pool::Storage_Type::DISTRIBUTE);

  // Loading into the same p again fills host_relation with the one listed element.
  ASSERT_TRUE(p << parse(std::string(pool) + R"(,"spHostRelationRspList":[{"active":true,
      "hostId":"h1","id":"rel","path":"/vms/ceph","poolId":"p","storagePoolId":"sp1",
      "storagePoolName":"ceph"}]})"));
  ASSERT_EQ(p.host_relation.size(), 1u);
  EXPECT_EQ(p.host_relation[0].path, "/vms/ceph");
  Storage_Pool back;
  ASSERT_TRUE(back << dump(p));
  EXPECT_EQ(dump_text(back), dump_text(p));

  corvanta::Log_Capture cap;
  // A relation element missing hostId logs its own line first and then fails the whole pool.
  EXPECT_FALSE(back << parse(std::string(pool) + R"(,"spHostRelationRspList":[{"active":true}]})"));
  EXPECT_TRUE(cap.contains("Failed to load host relation, details: key 'hostId' not found"));
  EXPECT_TRUE(cap.contains("Failed to load storage pool, details: Failed to load elem content"));
}

// The type loads from "storeType" but is written as "storageType", so a record cannot load its own
// dump.
TEST(Storage_Store, TypeReadAsStoreTypeWrittenAsStorageType) {
  Storage_Store s;
  ASSERT_TRUE(s << parse(R"({"capacity":1,"hostNum":3,"id":"st","ip":"10.0.0.9","resourceNum":1,
      "storageName":"ceph-a","storeType":4})"));
  EXPECT_EQ(s.type, Storage_Store::Store_Type::RBD);
  Object out = dump(s);
  EXPECT_EQ(out.at("storageType").get_int(), 4);
  EXPECT_EQ(out.count("storeType"), 0u);
  EXPECT_EQ(out.at("storageName").get_str(), "ceph-a");

  corvanta::Log_Capture cap;
  Storage_Store again;
  EXPECT_FALSE(again << out);  // its own dump lacks "storeType"
  EXPECT_TRUE(cap.contains("Failed to load storage store, details: key 'storeType' not found"));
}

// The list key is spelled "mulTiPathIpList" on both load and dump. password is held as a secure
// string, which dumps with secure_str_type yet writes as plain text.
TEST(IP_SAN_Store_Setting, MultiPathKeyAndSecretPassword) {
  IP_SAN_Store_Setting s;
  ASSERT_TRUE(
      s << parse(R"({"hostIdList":["h1","h2"],"mulTiPathIpList":[{"ip":"10.0.0.7","port":3260}],
      "name":"san","password":"s3cret","user":"admin"})"));
  EXPECT_EQ(s.password.view(), "s3cret");
  ASSERT_EQ(s.ip_list.size(), 1u);
  Object out = dump(s);
  EXPECT_EQ(out.at("password").type(), json_spirit::secure_str_type);
  EXPECT_EQ(json_spirit::write(Value(out)),
            R"({"hostIdList":["h1","h2"],"mulTiPathIpList":[{"ip":"10.0.0.7","port":3260}],)"
            R"("name":"san","password":"s3cret","user":"admin"})");
  corvanta::Log_Capture cap;
  IP_SAN_Store_Setting bad;
  // A differently cased "multiPathIpList" is not recognised, so loading fails. The log is then
  // checked not to contain the password value.
  EXPECT_FALSE(
      bad << parse(
          R"({"hostIdList":[],"multiPathIpList":[],"name":"n","password":"p","user":"u"})"));
  EXPECT_TRUE(cap.contains("Failed to load store setting, details: key 'mulTiPathIpList'"));
  EXPECT_FALSE(cap.contains("\"p\""));
}

// Here preallocation is an integer, and 2 loads as FALLOC, unlike Disk, which reads it by name. An
// empty userList is not dumped.
TEST(Storage_Volume, ListsAndSettings) {
  Storage_Volume v;
  ASSERT_TRUE(v << parse(R"({"allocation":1,"capacity":10737418240,"encrypt":false,"id":"v1",
      "name":"Corvanta-vol","path":"/vms/sp/Corvanta-vol","preallocation":2,"shareable":false,
      "status":1,"storagePoolId":"sp","time":"2026-12-12 10:00:00","type":1,"userList":[]})"));
  EXPECT_EQ(v.preallocation, Preallocation::FALLOC);
  EXPECT_EQ(dump(v).count("userList"), 0u);

  // The setting built from the volume keeps capacity, name and preallocation, and writes
  // formatType 1, matching the volume's type of 1.
  Storage_Volume_Setting s(v);
  EXPECT_EQ(dump_text(s),
            R"({"capacity":10737418240,"formatType":1,"name":"Corvanta-vol","preallocation":2})");

  Batch_Delete_Storage_Volumes_Setting b;
  b.vol_ids = {"a", "b"};
  // A default batch delete writes deleteAffirm true and isWipeVolume false.
  EXPECT_EQ(dump_text(b), R"({"deleteAffirm":true,"isWipeVolume":false,"volIdList":["a","b"]})");
  Batch_Delete_Storage_Volumes_Setting back;
  ASSERT_TRUE(back << dump(b));
  EXPECT_EQ(back.vol_ids, b.vol_ids);
  corvanta::Log_Capture cap;
  // volIdList is required on load, so deleteAffirm alone fails.
  EXPECT_FALSE(back << parse(R"({"deleteAffirm":true})"));
  EXPECT_TRUE(
      cap.contains("Failed to load deleting storage volume setting, details: key 'volIdList'"));
}

// The name loads from either "name" or "tagName", and tagName wins when both are present. With
// neither key, the name is empty. It is always written back as "name".
TEST(Tags, NameKeysAndAssociations) {
  struct Case {
    const char* json;
    const char* name;
  };
  const Case cases[] = {
      {R"({"tagId":"t","name":"a"})", "a"},
      {R"({"tagId":"t","tagName":"b"})", "b"},
      {R"({"tagId":"t","name":"a","tagName":"b"})", "b"},
      {R"({"tagId":"t"})", ""},
  };
  for (auto& c : cases) {
    Tag t;
    ASSERT_TRUE(t << parse(c.json)) << c.json;
    EXPECT_EQ(t.name, c.name) << c.json;
    EXPECT_EQ(dump(t).at("name").get_str(), c.name);
  }
  Resource_Associated_Tag a;
  ASSERT_TRUE(a << parse(R"({"resourceId":"d","resourceName":"vm","resourceType":"VM","tagId":"",
      "tagIds":["t1"]})"));
  // The empty tagId is not written, while tagIds is.
  EXPECT_EQ(dump_text(a),
            R"({"resourceId":"d","resourceName":"vm","resourceType":"VM","tagIds":["t1"]})");
}

// The id comes from data.taskId when data is an object, and from the top-level taskId otherwise. A
// data value that is not an object gives an empty id, yet every case still loads.
TEST(Task, IdentityPrefersTheNestedId) {
  struct Case {
    const char* json;
    const char* id;
  };
  const Case cases[] = {
      {R"({"taskId":"t1"})", "t1"},
      {R"({"data":{"taskId":"t1"}})", "t1"},
      {R"({"taskId":"outer","data":{"taskId":"inner"}})", "inner"},
      {R"({"data":"t1"})", ""},
  };
  for (auto& c : cases) {
    Task_Identity id;
    EXPECT_TRUE(id << parse(c.json)) << c.json;
    EXPECT_EQ(id.id, c.id) << c.json;
  }
}

TEST(Task, StatusAndDetails) {
  Task t;
  ASSERT_TRUE(t << parse(R"({"id":"t","name":"createDomain","description":"","code":"E1",
      "status":4,"taskDetails":[{"id":1,"message":"start"},{"id":2,"message":"no space"}]})"));
  // status 4 reads as FAILED, and the details keep the order they were listed in.
  EXPECT_EQ(t.status, Task::Status::FAILED);
  ASSERT_EQ(t.details.size(), 2u);
  EXPECT_EQ(t.details.back().message, "no space");

  corvanta::Log_Capture cap;
  Task bad;
  // A detail whose id is a string fails the whole task. These messages join the prefix and the
  // detail with a comma rather than "details:".
  EXPECT_FALSE(bad << parse(R"({"id":"t","name":"n","description":"","code":"",
      "status":1,"taskDetails":[{"id":"x","message":"m"}]})"));
  EXPECT_TRUE(cap.contains("Failed to load task details, key 'id' holds string"));
  EXPECT_TRUE(cap.contains("Failed to load task, Failed to load elem content from JSON.\n"));
}

TEST(Port_Group, OptionalDumps) {
  Port_Group g;
  ASSERT_TRUE(g << parse(R"({"id":"pg","name":"n","vlanId":-1,"dvswitchId":"","dvswitchName":"d",
      "dvswitchDisplayName":""})"));
  // vlanId -1 and the empty dvswitchId and dvswitchDisplayName are left out of the dump, and the
  // remaining keys are written in name order.
  EXPECT_EQ(dump_text(g), R"({"dvswitchName":"d","id":"pg","name":"n"})");
}

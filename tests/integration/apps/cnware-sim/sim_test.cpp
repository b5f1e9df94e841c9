// cnware-sim over real HTTP: sessions, paging, filters, record keys, tasks,
// snapshots with real data, block devices for the agent machine, faults,
// restart and TLS.
#include "tests/integration/apps/cnware-sim/sim_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace sim_test {
namespace {

// Every required key is present and no key outside required + optional.
void expect_keys(const js::Object& o, const std::set<std::string>& required,
                 const std::set<std::string>& optional, const std::string& what) {
  // Reports every missing key and every extra key instead of stopping at the first one, because
  // EXPECT_TRUE does not return. An empty optional set means the object must hold exactly the
  // required keys.
  for (const auto& k : required) EXPECT_TRUE(o.count(k)) << what << " lacks \"" << k << "\"";
  for (const auto& kv : o)
    EXPECT_TRUE(required.count(kv.first) || optional.count(kv.first))
        << what << " has unexpected key \"" << kv.first << "\"";
}

// A detached loop device lets go of its file once the last opener closes it
// (udev may still hold it for a moment).
bool loop_released(const std::string& dev) {
  struct stat st;
  // Polls up to 100 times, 50 ms apart, so it gives up after about 5 seconds. It returns true as
  // soon as the sysfs backing_file entry of the loop device can no longer be stat'd, and false if
  // that entry is still there after the last try.
  for (int i = 0; i < 100; ++i) {
    if (::stat(("/sys/block/" + dev + "/loop/backing_file").c_str(), &st) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The device name of a volume among the agent machine's disks ("" when absent).
std::string agent_dev(Client& c, const std::string& vol_id) {
  // The agent machine's id is fixed as vm-agent-0001. The answer's status is not checked, so this
  // relies on the disk list answering with a "diskDevices" array.
  Reply disks = c.get("/api/compute/domains/vm-agent-0001/domainDiskInfo");
  // Returns the first disk whose "volId" matches; each disk record must carry "volId" and "dev"
  // strings.
  for (const auto& d : disks.obj().at("diskDevices").get_array())
    if (d.get_obj().at("volId").get_str() == vol_id) return d.get_obj().at("dev").get_str();
  return "";
}

std::vector<std::string> names_of(const js::Array& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.get_obj().at("name").get_str());
  // Sorting makes comparisons ignore the server's order, so tests list the expected names in
  // sorted order.
  std::sort(out.begin(), out.end());
  return out;
}

// Walks a paged GET the way the module does: "start" from 0, then the
// answer's "start", adding the answer's "size" until "total" is reached.
js::Array fetch_all(Client& c, const std::string& path, httplib::Params params,
                    std::vector<uint64_t>* sizes = nullptr) {
  js::Array all;
  uint64_t start = 0, fetched = 0;
  // The guard caps the walk at 1000 pages, so a server that never reaches "total" ends in an
  // exception rather than a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    // httplib::Params is a std::multimap, so each round starts from a fresh copy; emplacing into
    // the caller's params would pile up several "start" and "size" entries.
    httplib::Params p = params;
    p.emplace("start", std::to_string(start));
    p.emplace("size", "100");
    Reply r = c.get(path, p);
    if (r.status != 200) throw std::runtime_error(path + " answered " + std::to_string(r.status));
    const js::Object& o = r.obj();
    for (const auto& d : o.at("data").get_array()) all.push_back(d);
    // The answer's "start" is sent back unchanged as the next request's "start". For a request
    // with start 0 the answer gives 1, as the paging test checks.
    start = o.at("start").get_uint64();
    fetched += o.at("size").get_uint64();
    if (sizes) sizes->push_back(o.at("size").get_uint64());
    // Counting stops on the sum of the answers' "size" values, not on records seen. With 258
    // records and size 100, fetched goes 100, 200, 258 and the third page ends the walk. An empty
    // list (total 0) ends after one request.
    if (fetched >= o.at("total").get_uint64()) return all;
  }
  throw std::runtime_error("paging never ended");
}

// Each test gets its own simulator process with a private temporary state directory and a client
// already logged in as the default admin.
class Sim_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 60 ms task delay keeps tasks in their running states long enough for polling to see them.
    sim_.reset(new Sim_Process({"--task-delay-ms", "60"}));
    client_.reset(new Client(*sim_));
    // An ASSERT in SetUp stops the test before its body runs, so no test body runs without a
    // session.
    ASSERT_TRUE(client_->login());
  }
  Client& c() { return *client_; }
  std::string checksum(const std::string& vol_id) {
    // /sim paths are the simulator's own admin endpoints; the checksum is the hex SHA-256 of the
    // volume's whole contents.
    Reply r = c().get("/sim/volumes/" + vol_id + "/checksum");
    EXPECT_EQ(200, r.status) << r.body;
    // On failure the test is marked failed and "" is returned, so later equality checks fail
    // instead of throwing on a missing key.
    return r.status == 200 ? r.obj().at("sha256").get_str() : "";
  }
  void write_guest(const std::string& vol_id, uint64_t offset, const std::string& data) {
    Reply r = c().send("PUT", "/sim/volumes/" + vol_id + "/data?offset=" + std::to_string(offset),
                       js::Value());
    // The client's PUT sends a JSON text; send raw bytes directly instead.
    auto res =
        c().raw().Put(("/sim/volumes/" + vol_id + "/data?offset=" + std::to_string(offset)).c_str(),
                      data, "application/octet-stream");
    // The raw PUT carries no Cookie header, so this relies on the /sim data endpoint answering
    // without a session, as the restart test does too. An ASSERT here only leaves this helper; the
    // calling test goes on.
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
    (void)r;
  }
  // Status 3 is the successful end state, as TaskRunsToSuccessThroughItsStates shows; the failure
  // test passes 4. The final task record is returned so callers can look at its details.
  js::Object run_task(const Reply& r, int want_status = 3) {
    EXPECT_EQ(200, r.status) << r.body;
    // The task id is read from "/data/taskId" first, then from "/taskId"; several tests reuse it
    // as the id of the object the task made.
    std::string id = Client::task_id(r);
    EXPECT_FALSE(id.empty()) << r.body;
    js::Object t = c().wait_task(id);
    EXPECT_EQ(want_status, t.at("status").get_int()) << js::write(js::Value(t));
    return t;
  }
  std::unique_ptr<Sim_Process> sim_;
  std::unique_ptr<Client> client_;
};

// ---------------------------------------------------------------- sessions

TEST_F(Sim_Test, LoginRefusalsAnswer401WithTheErrorEnvelope) {
  // Each case carries a label that is printed when one of its checks fails.
  struct Case {
    const char* what;
    std::string user, pwd, cookie;
  } cases[] = {
      {"wrong password", "admin", "nope", ""},
      {"unknown user", "ghost", "Admin@123", ""},
      {"disabled user", "retired", "Retired@123", ""},
  };
  // This client never logs in, so its requests carry no Cookie header until session() is set by
  // hand below.
  Client anon(*sim_);
  for (const auto& k : cases) {
    Reply r = anon.send("POST", "/api/login", js::Object{{"user", k.user}, {"pwd", k.pwd}});
    EXPECT_EQ(401, r.status) << k.what;
    ASSERT_EQ(js::obj_type, r.json.type()) << k.what;
    // The error envelope repeats the HTTP status in the body and echoes the request path.
    EXPECT_EQ(401, r.obj().at("status").get_int());
    EXPECT_EQ("/api/login", r.obj().at("path").get_str());
    EXPECT_TRUE(r.obj().count("error") && r.obj().count("message")) << r.body;
  }
  // No cookie, an unknown one, and a body without "pwd".
  EXPECT_EQ(401, anon.get("/api/compute/domains").status);
  // session() returns a reference, so assigning to it makes every later request send a cookie the
  // server never issued.
  anon.session() = "0123456789abcdef";
  Reply bad = anon.get("/api/compute/domains");
  EXPECT_EQ(401, bad.status);
  EXPECT_EQ("/api/compute/domains", bad.obj().at("path").get_str());
  // A login body without "pwd" is a malformed request (400), which is told apart from refused
  // credentials (401).
  EXPECT_EQ(400, (anon.send("POST", "/api/login", js::Object{{"user", "admin"}}).status));
}

TEST_F(Sim_Test, SessionsExpireAfterIdleLifetimeAndOnDemand) {
  EXPECT_EQ(200, c().get("/api/identity/about/us/product").status);
  // /sim/sessions/expire ends sessions at once; the client still sends its old cookie and gets
  // 401.
  ASSERT_EQ(200, c().send("POST", "/sim/sessions/expire").status);
  EXPECT_EQ(401, c().get("/api/identity/about/us/product").status);

  // The lifetime is set through /sim/config while the fixture's session is expired; the admin path
  // still answers 200 here, so /sim/config needs no valid session.
  ASSERT_EQ(200, (c().send("POST", "/sim/config", js::Object{{"sessionLifetimeSec", 1}}).status));
  ASSERT_TRUE(c().login());
  EXPECT_EQ(200, c().get("/api/compute/pools").status);
  // 1.3 s of idling is beyond the 1 s lifetime with some margin; the request just before this was
  // the session's last use.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  Reply r = c().get("/api/compute/pools");
  EXPECT_EQ(401, r.status);
  // Expiry ends one session only; logging in with the same credentials gives a fresh one.
  ASSERT_TRUE(c().login());  // a new login works again
  EXPECT_EQ(200, c().get("/api/compute/pools").status);
}

// ---------------------------------------------------------------- paging and filters

TEST(Sim_Paging, WalksMoreThanHundredRecordsOnceEach) {
  // This test does not use the fixture because it needs --extra-machines at start; the flag adds
  // 250 generated machines to the fixture's 8.
  Sim_Process sim({"--extra-machines", "250"});
  Client c(sim);
  ASSERT_TRUE(c.login());
  std::vector<uint64_t> sizes;
  js::Array all = fetch_all(c, "/api/compute/domains", {{"domainFlag", "3"}}, &sizes);
  EXPECT_EQ(258u, all.size());  // 8 fixture machines + 250 generated
  // With 258 records and size 100 the pages are 100, 100, and the remaining 58.
  EXPECT_EQ((std::vector<uint64_t>{100, 100, 58}), sizes);
  std::set<std::string> ids;
  for (const auto& m : all) ids.insert(m.get_obj().at("id").get_str());
  // If any id came on two pages the set would be smaller than the array.
  EXPECT_EQ(all.size(), ids.size()) << "a record came twice";

  // Volumes page the same way, each generated disk with its one machine.
  size_t generated = 0;
  // Walks every storage pool and pages through each pool's volumes, so generated volumes are found
  // wherever they were placed.
  for (const auto& pool : fetch_all(c, "/api/storage/storagePools", {})) {
    js::Array vols = fetch_all(
        c, "/api/storage/storagePools/" + pool.get_obj().at("id").get_str() + "/storageVolumes",
        {});
    std::set<std::string> vol_ids;
    for (const auto& v : vols) {
      const js::Object& o = v.get_obj();
      vol_ids.insert(o.at("id").get_str());
      // rfind with position 0 is a prefix test: only volumes whose name starts with "bulk-" count
      // as generated.
      if (o.at("name").get_str().rfind("bulk-", 0) != 0) continue;
      ++generated;
      EXPECT_EQ(1u, o.at("userList").get_array().size()) << o.at("name").get_str();
    }
    EXPECT_EQ(vols.size(), vol_ids.size()) << "a volume came twice";
  }
  // 250 generated volumes across all pools, one per generated machine.
  EXPECT_EQ(250u, generated);

  Reply first = c.get("/api/compute/domains", {{"start", "0"}, {"size", "100"}});
  // A request for start 0 is answered with start 1.
  EXPECT_EQ(1u, first.obj().at("start").get_uint64());
  // Start 9 with size 100 lies past the 258 records, so the page is empty and reports size 0
  // rather than failing.
  Reply past = c.get("/api/compute/domains", {{"start", "9"}, {"size", "100"}});
  EXPECT_EQ(0u, past.obj().at("size").get_uint64());
  EXPECT_TRUE(past.obj().at("data").get_array().empty());
  // A non-numeric "start" is a bad request, not an empty page.
  EXPECT_EQ(400, (c.get("/api/compute/domains", {{"start", "x"}}).status));
}

// Expected names are in sorted order because names_of sorts what came back. "Corvanta" matches
// both "Corvanta-..." and "corvanta-...", so nameLike ignores case; "-b" likewise matches
// "Pool-B".
TEST_F(Sim_Test, ListFiltersSelectTheRightRecords) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* path;
    httplib::Params params;
    Names want;
  } cases[] = {
      {"/api/compute/domains", {{"hostId", "host-2"}}, {"corvanta-lowercase", "db-01"}},
      {"/api/compute/domains", {{"clusterId", "cluster-b1"}}, {"ceph-app-01", "mixed-01"}},
      {"/api/compute/domains", {{"poolId", "pool-b"}}, {"ceph-app-01", "legacy-01", "mixed-01"}},
      {"/api/compute/domains",
       {{"nameLike", "Corvanta"}},
       {"Corvanta-restore-tmp-1", "corvanta-agent", "corvanta-lowercase"}},
      {"/api/compute/domains", {{"nameList", "web-01,db-01"}}, {"db-01", "web-01"}},
      {"/api/compute/domains", {{"name", "web-01"}}, {"web-01"}},
      {"/api/compute/domains", {{"domainname", "web-01.lab"}}, {"web-01"}},
      {"/api/compute/hosts", {{"clusterId", "cluster-a1"}}, {"cnode-1", "cnode-2"}},
      {"/api/compute/hosts", {{"poolId", "pool-b"}}, {"cnode-3", "cnode-4"}},
      {"/api/compute/hosts", {{"nameLike", "node-4"}}, {"cnode-4"}},
      {"/api/compute/pools", {{"nameLike", "-b"}}, {"Pool-B"}},
      {"/api/storage/storagePools", {{"hostId", "host-4"}}, {"fc-lun1", "fs-pool"}},
      {"/api/storage/storagePools",
       {{"hostId", "host-1"}, {"nameLike", "local"}},
       {"local-cnode-1"}},
      {"/api/compute/hosts/host-3/portGroups/v2", {}, {"management"}},
      {"/api/compute/hosts/host-1/portGroups/v2", {{"nameLike", "vlan"}}, {"data-vlan100"}},
      {"/api/compute/domainBusinessGroups/bg-lab/domains",
       {{"isList", "true"}},
       {"ceph-app-01", "mixed-01"}},
      {"/api/compute/domainBusinessGroups/bg-lab/domains", {{"nameLike", "mixed"}}, {"mixed-01"}},
      {"/api/compute/domainBusinessGroups/bg-db-prod/domains", {}, {}},
  };
  // Every case goes through fetch_all, so a filter must hold on every page, and the last case
  // checks a group with no machines gives an empty list.
  for (const auto& k : cases) {
    js::Array got = fetch_all(c(), k.path, k.params);
    EXPECT_EQ(k.want, names_of(got))
        << k.path << " " << httplib::detail::params_to_query_str(k.params);
  }
  js::Array users = fetch_all(c(), "/api/identity/users", {{"loginNameLike", "oper"}});
  ASSERT_EQ(1u, users.size());
  EXPECT_EQ("operator", users[0].get_obj().at("loginName").get_str());

  // This endpoint answers a bare array rather than a paged object.
  Reply clusters =
      c().get("/api/compute/clusters/lists", {{"needPoolName", "true"}, {"poolId", "pool-a"}});
  ASSERT_EQ(js::array_type, clusters.json.type());
  EXPECT_EQ((Names{"Cluster-A1"}), names_of(clusters.json.get_array()));

  // JSON-body paging: store types as numbers, resource types as decimal text.
  Reply stores = c().send("POST", "/api/storage/stores",
                          js::Object{{"start", "0"}, {"size", "100"}, {"storeType", 4}});
  ASSERT_EQ(200, stores.status);
  ASSERT_EQ(1u, stores.obj().at("data").get_array().size());
  EXPECT_EQ("ceph-cluster",
            stores.obj().at("data").get_array()[0].get_obj().at("storageName").get_str());
  Reply res = c().send(
      "POST", "/api/storage/stores/resources",
      js::Object{
          {"start", "0"}, {"size", "100"}, {"needStoragePoolName", "true"}, {"storeType", "2"}});
  ASSERT_EQ(200, res.status);
  // Two resources have store type "2", sent as decimal text in the body.
  EXPECT_EQ(2u, res.obj().at("total").get_uint64());

  // Tag associations come as a bare array, while the tag list below wraps its records under
  // "records".
  Reply tags =
      c().get("/api/tag/tags/associate", {{"resourceId", "vm-web-01"}, {"resourceType", "VM"}});
  ASSERT_EQ(1u, tags.json.get_array().size());
  EXPECT_EQ("production", tags.json.get_array()[0].get_obj().at("tagName").get_str());
  Reply named = c().get("/api/tag/tags/list", {{"name", "test"}});
  ASSERT_EQ(1u, named.obj().at("records").get_array().size());
}

TEST_F(Sim_Test, UnknownIdsAndPathsAnswer404) {
  // The last path is not a known route at all; unknown routes get the same JSON envelope as
  // unknown ids.
  for (const char* path :
       {"/api/compute/domains/nope", "/api/compute/hosts/nope", "/api/identity/roles/nope",
        "/api/storage/storageVolumes/nope", "/api/notify/tasks/nope/info",
        "/api/compute/custom/domainBackup/nope", "/api/compute/nothing/here"}) {
    Reply r = c().get(path);
    EXPECT_EQ(404, r.status) << path;
    ASSERT_EQ(js::obj_type, r.json.type()) << path;
    EXPECT_EQ(404, r.obj().at("status").get_int());
    // The error envelope echoes the requested path, which each case checks against its own path.
    EXPECT_EQ(path, r.obj().at("path").get_str());
  }
  // The admin paths are not reachable under /api/.
  EXPECT_EQ(404, c().get("/api/sim/state").status);
}

// ---------------------------------------------------------------- record keys

TEST_F(Sim_Test, RecordsCarryExactlyTheirKeys) {
  // Passed as the optional set where an object may hold only its required keys.
  const std::set<std::string> none;
  Reply dom = c().get("/api/compute/domains/vm-web-01");
  ASSERT_EQ(200, dom.status);
  const js::Object& d = dom.obj();
  // The full machine record; the list record checked further down has a different key set.
  expect_keys(d,
              {"id",
               "uuid",
               "name",
               "domainName",
               "domainRecycleId",
               "bootType",
               "osType",
               "osVersion",
               "remark",
               "hostId",
               "hostName",
               "poolId",
               "poolName",
               "status",
               "diskSize",
               "clock",
               "blkiotune",
               "autoMigrate",
               "isHardwareEncrypt",
               "cpu",
               "cpuRate",
               "cpuUsageMhz",
               "memory",
               "memoryRate",
               "memoryUsage",
               "cdromDevices",
               "diskDevices",
               "bridgeInterfaces",
               "videoDevices"},
              {"clusterId", "clusterName", "floppyDevices", "usbDevices"}, "Domain");
  expect_keys(d.at("cpu").get_obj(),
              {"arch", "cores", "current", "mode", "shares", "sockets", "threads", "vcpus"},
              {"bindCpu", "gurantees", "quota"}, "CPU");
  expect_keys(d.at("memory").get_obj(), {"autoMem", "memory"},
              {"isHugePages", "locked", "mode", "nodeSet"}, "Memory");
  // The fixture gives vm-web-01 two disks, and the loop below checks both.
  ASSERT_EQ(2u, d.at("diskDevices").get_array().size());
  for (const auto& disk : d.at("diskDevices").get_array())
    expect_keys(
        disk.get_obj(),
        {"allocation", "busType", "cache", "capacity", "dev", "diskType", "driverType", "isEncrypt",
         "maxCapacity", "preallocation", "shareable", "status", "storagePoolType", "volId"},
        {"bootOrder", "ioHangTimeout", "remark", "sourceFile", "storagePoolId", "storagePoolName"},
        "Disk");
  EXPECT_EQ("off", d.at("diskDevices").get_array()[0].get_obj().at("preallocation").get_str());
  for (const auto& cd : d.at("cdromDevices").get_array())
    expect_keys(cd.get_obj(), {"bus", "dev"}, {"bootOrder", "sourceFile"}, "CDROM");
  for (const auto& v : d.at("videoDevices").get_array())
    expect_keys(v.get_obj(), {"type"}, {"vram"}, "Video");
  const std::set<std::string> iface_opt = {
      "bootOrder",     "interfaceId",   "ip",     "mac",    "model", "networkType", "portGroupId",
      "portGroupName", "portGroupType", "queues", "vlanId", "vpc"};
  const js::Array& ifs = d.at("bridgeInterfaces").get_array();
  ASSERT_EQ(2u, ifs.size());
  // Every interface must carry isEnabled and isVhostDriver; all other interface keys are optional.
  for (const auto& i : ifs)
    expect_keys(i.get_obj(), {"isEnabled", "isVhostDriver"}, iface_opt, "Bridge_Interface");
  EXPECT_FALSE(ifs[0].get_obj().count("vlanId"));             // model 1: no VLAN id
  EXPECT_EQ("100", ifs[1].get_obj().at("vlanId").get_str());  // SR-IOV (4) carries it

  // vm-db-01's first interface is a VPC interface, whose "vpc" object must have exactly these four
  // keys.
  Reply vpc = c().get("/api/compute/domains/vm-db-01/domainInterfaceInfo");
  const js::Object& vi = vpc.obj().at("bridgeInterfaces").get_array()[0].get_obj();
  expect_keys(vi.at("vpc").get_obj(), {"privateNetId", "privateNetName", "vpcId", "vpcName"}, none,
              "VPC");
  EXPECT_EQ(1, vi.at("networkType").get_int());

  // Filtering by name gives the list form of a machine, which has domainDiskDbRspList in place of
  // diskDevices.
  Reply list = c().get("/api/compute/domains", {{"name", "web-01"}});
  const js::Object& s = list.obj().at("data").get_array()[0].get_obj();
  expect_keys(list.obj(), {"total", "start", "size", "data"}, none, "page");
  expect_keys(s,
              {"id", "uuid", "name", "domainName", "osType", "osVersion", "hostId", "poolId",
               "status", "diskSize", "autoMigrate", "isHardwareEncrypt", "cpuRate", "cpuUsageMhz",
               "memoryRate", "memoryUsage", "domainDiskDbRspList", "bridgeInterfaces"},
              {"domainRecycleId", "remark", "hostName", "clusterId", "clusterName", "poolName"},
              "Domain_Simplify");
  for (const auto& ds : s.at("domainDiskDbRspList").get_array())
    expect_keys(ds.get_obj(),
                {"bus", "dev", "diskSize", "id", "isPersistence", "path", "qemuType", "shareable",
                 "storagePoolType", "type", "virtualSize", "volId"},
                {"bootOrder", "storagePoolId"}, "Disk_Simplify");
  EXPECT_EQ("qcow2", s.at("domainDiskDbRspList").get_array()[0].get_obj().at("qemuType").get_str());
  EXPECT_EQ("file", s.at("domainDiskDbRspList").get_array()[0].get_obj().at("type").get_str());

  Reply host = c().get("/api/compute/hosts/host-2");
  expect_keys(host.obj(),
              {"id", "name", "hostname", "ip", "cpuArchitecture", "cpuCores", "cpuSockets",
               "cpuCoresPerSocket", "memory", "storage", "isConnected", "isMaintain", "kvVersion"},
              {"remark", "clusterId", "clusterName", "cpuRate", "cpuUsageMhz", "memoryUsage",
               "memoryRate", "freeAllocationMemory", "storageRate"},
              "Host");
  // Before 9.3.0 the allocatable memory is in GiB, from 9.3.0 on in bytes.
  EXPECT_DOUBLE_EQ(32.0, host.obj().at("freeAllocationMemory").get_real());
  EXPECT_EQ("9.2.0", host.obj().at("kvVersion").get_str());
  // host-1 reports 68719476736, which is 64 × 2^30 bytes (64 GiB), while host-2 above reports its
  // value as 32.0.
  EXPECT_EQ(68719476736u,
            c().get("/api/compute/hosts/host-1").obj().at("freeAllocationMemory").get_uint64());

  Reply pool = c().get("/api/storage/storagePools/sp-nfs");
  // Single storage pool and volume records come wrapped under "data", unlike machines and hosts.
  const js::Object& sp = pool.obj().at("data").get_obj();
  expect_keys(sp,
              {"id", "name", "status", "storageResourceId", "storageResourceName", "storageSanId",
               "storageSanName", "storageType", "type", "useType", "spHostRelationRspList"},
              {"allocation", "available", "capacity", "remark", "usedCapacity"}, "Storage_Pool");
  // The NFS pool is related to three hosts, and its first relation carries the mount path.
  ASSERT_EQ(3u, sp.at("spHostRelationRspList").get_array().size());
  for (const auto& r : sp.at("spHostRelationRspList").get_array())
    expect_keys(r.get_obj(),
                {"active", "hostId", "id", "poolId", "storagePoolId", "storagePoolName"},
                {"clusterId", "path"}, "Host_Relation");
  EXPECT_EQ("/vms/nfs-share",
            sp.at("spHostRelationRspList").get_array()[0].get_obj().at("path").get_str());

  Reply vol = c().get("/api/storage/storageVolumes/vol-web-01-data");
  const js::Object& v = vol.obj().at("data").get_obj();
  expect_keys(v,
              {"allocation", "capacity", "encrypt", "id", "name", "path", "preallocation",
               "shareable", "status", "storagePoolId", "time", "type", "userList"},
              {"remark", "storagePoolName"}, "Storage_Volume");
  EXPECT_EQ("/vms/nfs-share/web-01-data.raw", v.at("path").get_str());
  EXPECT_EQ(2, v.at("type").get_int());
  ASSERT_EQ(1u, v.at("userList").get_array().size());
  expect_keys(v.at("userList").get_array()[0].get_obj(),
              {"bus", "dev", "domainId", "domainName", "hide"}, none, "Storage_Volume_User");
  // Only the data regions take room: 1 MiB + 3 MiB of 32 MiB.
  EXPECT_EQ(4u << 20, v.at("allocation").get_uint64());

  // An empty pointer means the whole answer body is the record; otherwise it is a JSON Pointer
  // into the answer, such as "/data/0" for the first record of a page or "/0/children/1" for the
  // second child of the first tree node.
  struct Simple {
    std::string path, pointer;
    std::set<std::string> required, optional;
  } simple[] = {
      {"/api/identity/about/us/product",
       "",
       {"productName", "productVersion"},
       {"productDesc1", "productDesc2"}},
      {"/api/identity/roles/role-admin",
       "",
       {"enabled", "isSysDefault", "name", "roleTypeCode", "roleTypeName", "uuid"},
       {"remark"}},
      {"/api/identity/users",
       "/data/0",
       {"id", "isEnabled", "isSysDefault", "loginName", "name", "roleId", "roleName", "type"},
       {}},
      {"/api/identity/secrets",
       "/data/0",
       {"id", "key", "name", "source", "status"},
       {"lastHours", "note", "tag"}},
      {"/api/compute/pools/pool-a", "", {"id", "name"}, {"remark"}},
      {"/api/compute/clusters/cluster-a1", "", {"id", "name", "poolId", "poolName"}, {"remark"}},
      {"/api/compute/stat/resources/cluster/cluster-a1",
       "",
       {"cpu", "cpuRate", "usedCpu", "memory", "memoryRate", "usedMem", "storage", "storageRate",
        "useStorage"},
       {"connected"}},
      {"/api/compute/stat/resources/host/host-1",
       "",
       {"cpu", "cpuRate", "usedCpu", "memory", "memoryRate", "usedMem", "storage", "storageRate",
        "useStorage"},
       {}},
      {"/api/compute/hosts/host-1/freeMemory",
       "",
       {"hostId", "hostFreeMemory", "hostTotalMemory"},
       {"hugePageFreeSize", "hugePageTotalSize", "liveSize"}},
      {"/api/compute/hosts/host-1/portGroups/v2",
       "/data/0",
       {"id", "name", "vlanId", "dvswitchId", "dvswitchName", "dvswitchDisplayName"},
       {}},
      {"/api/storage/stores/store-ceph",
       "/data",
       {"capacity", "hostNum", "id", "ip", "resourceNum", "storageName", "storeType"},
       {"remark", "chap"}},
      {"/api/storage/resources/res-fc-1",
       "/data",
       {"available", "capacity", "hostNum", "id", "joinType", "naa", "resourceName", "status",
        "storagePoolId", "storagePoolName", "storageSanId", "storeType", "usedCapacity", "wwn"},
       {"remark"}},
      {"/api/compute/domains/chk/unique?name=web-01", "", {"name", "domainname"}, {}},
      {"/api/tag/tags/list", "/records/0", {"tagId"}, {"name", "tagName"}},
      {"/api/tag/tags/tag-prod/associate",
       "/0",
       {"resourceId", "resourceName", "resourceType"},
       {}},
      {"/api/compute/domainBusinessGroups/tree",
       "/0",
       {"id", "level", "name"},
       {"pid", "children"}},
      {"/api/compute/domainBusinessGroups/tree",
       "/0/children/1",
       {"id", "level", "name"},
       {"pid", "children"}},
  };
  for (const auto& k : simple) {
    Reply r = c().get(k.path);
    ASSERT_EQ(200, r.status) << k.path;
    const js::Value* rec = nullptr;
    js::Value root = r.json;
    // The comma expression runs the pointer lookup and then tests rec, so a pointer that finds
    // nothing fails the assertion with the path printed.
    ASSERT_TRUE(k.pointer.empty() ? (rec = &r.json)
                                  : (js::JSON_Pointer::get(root, k.pointer, rec), rec))
        << k.path;
    ASSERT_EQ(js::obj_type, rec->type()) << k.path;
    expect_keys(rec->get_obj(), k.required, k.optional, k.path);
  }
  // For web-01, a name that is already taken, the answer's "name" flag is false.
  EXPECT_FALSE(c().get("/api/compute/domains/chk/unique?name=web-01").obj().at("name").get_bool());
  EXPECT_EQ("SYSTEM_MANAGER",
            c().get("/api/identity/roles/role-admin").obj().at("roleTypeCode").get_str());
}

// ---------------------------------------------------------------- tasks

TEST_F(Sim_Test, TaskRunsToSuccessThroughItsStates) {
  // A 300 ms task delay spans many 10 ms polls, so both running states are seen before the end
  // state.
  ASSERT_EQ(200, (c().send("POST", "/sim/config", js::Object{{"taskDelayMs", 300}}).status));
  Reply r = c().send(
      "POST", "/api/storage/storagePools/sp-local-1/storageVolume",
      js::Object{
          {"capacity", 4 << 20}, {"formatType", 1}, {"name", "new-1.qcow2"}, {"preallocation", 1}});
  ASSERT_EQ(200, r.status) << r.body;
  std::string id = Client::task_id(r);
  std::vector<int> seen;
  js::Object t = c().wait_task(id, &seen);
  // wait_task records a status only when it changes, so the sequence is exactly queued, running,
  // succeeded: 0, 1, 3.
  EXPECT_EQ((std::vector<int>{0, 1, 3}), seen);
  expect_keys(t, {"id", "name", "description", "code", "status", "taskDetails"},
              {"stepCount", "stepIndex"}, "Task");
  // The task id names the new volume.
  Reply v = c().get("/api/storage/storageVolumes/" + id);
  ASSERT_EQ(200, v.status) << v.body;
  EXPECT_EQ("new-1.qcow2", v.obj().at("data").get_obj().at("name").get_str());
  EXPECT_EQ(4u << 20, v.obj().at("data").get_obj().at("capacity").get_uint64());
  // A new volume with nothing written to it takes no room.
  EXPECT_EQ(0u, v.obj().at("data").get_obj().at("allocation").get_uint64());
}

TEST_F(Sim_Test, InjectedTaskFailureEndsFailedWithDetailAndChangesNothing) {
  // /sim/tasks/next arms a failure for the next task only, with the message it will report.
  ASSERT_EQ(200, (c().send("POST", "/sim/tasks/next",
                           js::Object{{"fail", true}, {"message", "disk array offline"}})
                      .status));
  Reply r = c().send(
      "POST", "/api/storage/storagePools/sp-local-1/storageVolume",
      js::Object{
          {"capacity", 1 << 20}, {"formatType", 2}, {"name", "doomed.raw"}, {"preallocation", 1}});
  // 4 is the failed end state.
  js::Object t = run_task(r, 4);
  const js::Array& details = t.at("taskDetails").get_array();
  ASSERT_FALSE(details.empty());
  // The injected message shows up as the last entry of taskDetails.
  EXPECT_EQ("disk array offline", details.back().get_obj().at("message").get_str());
  // The failed task made no volume under its id.
  EXPECT_EQ(404, c().get("/api/storage/storageVolumes/" + Client::task_id(r)).status);
  // The fault was used up: the same request now succeeds.
  run_task(c().send(
      "POST", "/api/storage/storagePools/sp-local-1/storageVolume",
      js::Object{
          {"capacity", 1 << 20}, {"formatType", 2}, {"name", "doomed.raw"}, {"preallocation", 1}}));
}

// Bodies are sent as raw text through the raw client so that malformed JSON can be sent;
// Client::send would serialize a js::Value.
TEST_F(Sim_Test, BadBodiesClashesAndBusyVolumesAreRefusedAtOnce) {
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"not JSON", "POST", "/api/storage/storagePools/sp-local-1/storageVolume", "{capacity", 400},
      {"no capacity", "POST", "/api/storage/storagePools/sp-local-1/storageVolume",
       R"({"formatType":1,"name":"x"})", 400},
      {"bad format", "POST", "/api/storage/storagePools/sp-local-1/storageVolume",
       R"({"capacity":1024,"formatType":3,"name":"x"})", 400},
      {"name clash", "POST", "/api/storage/storagePools/sp-local-1/storageVolume",
       R"({"capacity":1024,"formatType":1,"name":"spare-1.qcow2"})", 409},
      {"unknown pool", "POST", "/api/storage/storagePools/nope/storageVolume",
       R"({"capacity":1024,"formatType":1})", 404},
      {"volume in use", "POST", "/api/storage/storageVolumes/vol-web-01-sys/delete",
       R"({"deleteAffirm":"yes"})", 409},
      {"machine name clash", "POST", "/api/compute/domains",
       R"({"name":"web-01","domainname":"w","hostId":"host-1","diskDevices":[]})", 409},
      {"unknown host", "POST", "/api/compute/domains",
       R"({"name":"n1","domainname":"n1","hostId":"nope","diskDevices":[]})", 404},
      {"bad delete type", "DELETE", "/api/compute/domains/vm-web-01/9", "", 400},
      {"bad disk delete type", "POST",
       "/api/compute/domains/vm-web-01/vols/vol-web-01-sys/deleteType/3", "", 400},
      {"disk of another machine", "POST",
       "/api/compute/domains/vm-web-01/vols/vol-db-01-sys/deleteType/0", "", 404},
      {"unknown power action", "PATCH", "/api/compute/domains/vm-web-01/act/explode", "", 404},
      {"snapshot name clash", "POST", "/api/compute/domains/vm-web-01/snapshots", R"({"name":""})",
       400},
  };
  for (const auto& k : cases) {
    // The raw client bypasses send(), so the session cookie is added by hand.
    httplib::Headers h{{"Cookie", "SESSION=" + c().session()}};
    httplib::Result res(nullptr, httplib::Error::Unknown);
    // Any method other than POST or DELETE in the table is sent as PATCH.
    if (k.method == "POST")
      res = c().raw().Post(k.path.c_str(), h, k.body, "application/json");
    else if (k.method == "DELETE")
      res = c().raw().Delete(k.path.c_str(), h, k.body, "application/json");
    else
      res = c().raw().Patch(k.path.c_str(), h, k.body, "application/json");
    ASSERT_TRUE(res) << k.what;
    EXPECT_EQ(k.status, res->status) << k.what << ": " << res->body;
    js::Value v;
    // Every refusal, whatever its status, has a JSON body whose "status" repeats the HTTP status.
    ASSERT_TRUE(js::read(res->body, v)) << k.what;
    EXPECT_EQ(k.status, v.get_obj().at("status").get_int()) << k.what;
    // Conflict answers carry errorCode and exception in addition to the usual envelope.
    if (k.status == 409) {
      EXPECT_TRUE(v.get_obj().count("errorCode") && v.get_obj().count("exception")) << k.what;
    }
  }
}

// A PATCH or POST without Content-Length (and not chunked) has an empty body,
// as HTTP/1.1 says; clients that send body-less calls that way must be served.
// Sends raw request bytes on one new connection and reads until the server closes it.
std::string raw_exchange(int port, const std::string& req) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A single write must send the whole request, otherwise nothing is read and "" comes back, as it
  // does when connect fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(Sim_Test, BodylessCallsWithoutContentLengthAreServed) {
  std::string answer =
      raw_exchange(sim_->port(),
                   "PATCH /api/compute/domains/vm-db-01/act/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Cookie: SESSION=" +
                       c().session() + "\r\nConnection: close\r\n\r\n");
  // rfind with position 0 checks that the answer begins with a 200 status line.
  EXPECT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer;
  EXPECT_NE(std::string::npos, answer.find("taskId")) << answer;
}

// CNware clients send DELETE bodies chunked, without Content-Length; the body
// must reach the handler and the next request on the connection must start
// after it.
TEST_F(Sim_Test, ChunkedDeleteBodyIsReadAndTheNextRequestOnTheConnectionIsServed) {
  // "parent" is made first and "child" second; the delete below sends isDeleteChildren true and
  // expects both gone.
  for (const char* name : {"parent", "child"})
    run_task(c().send("POST", "/api/compute/domains/vm-db-01/snapshots",
                      js::Object{{"name", name},
                                 {"isMemorySnapshot", false},
                                 {"description", ""},
                                 {"snapDisks", js::Array()}}));
  std::string cookie = "Cookie: SESSION=" + c().session() + "\r\n";
  // The chunk sizes are hex: 6 bytes '{"isDe', then 0x14 = 20 bytes 'leteChildren": true}' with a
  // ";ext=1" chunk extension, then the zero chunk with one trailer header. A GET follows on the
  // same connection, so it is only answered if the body was read to its exact end.
  std::string answer = raw_exchange(
      sim_->port(),
      "DELETE /api/compute/domains/vm-db-01/snapshots/parent HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
          cookie +
          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
          "6\r\n{\"isDe\r\n"
          "14;ext=1\r\nleteChildren\": true}\r\n"
          "0\r\nX-Trailer: 1\r\n\r\n"
          "GET /api/identity/about/us/product HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
          cookie + "Connection: close\r\n\r\n");
  ASSERT_EQ(0u, answer.rfind("HTTP/1.1 200", 0)) << answer;
  // Searching from position 1 skips the first status line and finds where the second answer
  // starts.
  size_t second = answer.find("HTTP/1.1 ", 1);
  ASSERT_NE(std::string::npos, second) << answer;
  EXPECT_EQ(second, answer.find("HTTP/1.1 200", 1)) << answer;
  EXPECT_NE(std::string::npos, answer.find("productName", second)) << answer;

  // The pattern '"taskId":"' is 10 characters long, so the id starts at at + 10 and ends at the
  // next quote.
  size_t at = answer.find("\"taskId\":\"");
  // The task id must come in the DELETE's answer, before the second status line.
  ASSERT_LT(at, second) << answer;
  std::string task = answer.substr(at + 10, answer.find('"', at + 10) - at - 10);
  EXPECT_EQ(3, c().wait_task(task).at("status").get_int());
  // With isDeleteChildren true, deleting "parent" removes "child" as well, so the list is empty.
  EXPECT_TRUE(c().get("/api/compute/domains/vm-db-01/snapshots").json.get_array().empty())
      << "isDeleteChildren was not read from the chunked body";

  // A malformed chunk size is refused and ends the connection: nothing of
  // the body is taken for a request.
  answer = raw_exchange(sim_->port(),
                        "DELETE /sim/faults HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"
                        "GET /sim/ceph HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // "zz" is not a hex chunk size; the answer is 400 and the connection ends, so the GET after it
  // must not be answered.
  EXPECT_EQ(0u, answer.rfind("HTTP/1.1 400", 0)) << answer;
  EXPECT_EQ(std::string::npos, answer.find("HTTP/1.1 ", 1)) << answer;
}

// ---------------------------------------------------------------- machines

TEST_F(Sim_Test, MachineLifecycleChangesTheInventory) {
  // The first disk is new (source 1, 2 MiB, named by volName); the second is the existing volume
  // spare-1.qcow2 in pool local-cnode-1 (source 2, found by oldPool and oldVol).
  js::Object setting{
      {"name", "app-new"},
      {"domainname", ""},
      {"hostId", "host-1"},
      {"osType", 1},
      {"osVersion", "Linux"},
      {"remark", ""},
      {"clock", 1},
      {"blkiotune", 2},
      {"isStartNewDomain", false},
      {"isHardwareEncrypt", false},
      {"autoMigrate", false},
      {"vncConsole", true},
      {"spiceConsole", false},
      {"memorySize", 1024},
      {"cpu",
       js::Object{
           {"arch", 2}, {"cores", 2}, {"current", 2}, {"mode", 2}, {"shares", 2}, {"sockets", 1}}},
      {"memory", js::Object{{"isHugePages", false}}},
      {"diskDevices", js::Array{js::Object{{"bus", 1},
                                           {"cache", 4},
                                           {"capacity", 2 << 20},
                                           {"ioHangTimeout", 0},
                                           {"isEncrypt", false},
                                           {"source", 1},
                                           {"preallocation", "off"},
                                           {"shareable", false},
                                           {"type", 1},
                                           {"volName", "Corvanta-tmp-boot-app-new-1.qcow2"}},
                                js::Object{{"bus", 1},
                                           {"cache", 4},
                                           {"capacity", 0},
                                           {"ioHangTimeout", 0},
                                           {"isEncrypt", false},
                                           {"source", 2},
                                           {"preallocation", "off"},
                                           {"shareable", false},
                                           {"type", 1},
                                           {"oldPool", "local-cnode-1"},
                                           {"oldVol", "spare-1.qcow2"}}}},
      {"bridgeInterfaces", js::Array{js::Object{{"isVhostDriver", true},
                                                {"model", 1},
                                                {"networkType", 0},
                                                {"portGroupId", "pg-mgmt"}}}}};
  // A volume's users follow attachments (read once before, so that nothing
  // stale is kept).
  auto users_of_spare = [&] {
    // The volume is read again on each call, so each check sees its users at that moment.
    Reply v = c().get("/api/storage/storageVolumes/vol-spare-1");
    EXPECT_EQ(200, v.status) << v.body;
    std::vector<std::string> ids;
    for (const auto& u : v.obj().at("data").get_obj().at("userList").get_array())
      ids.push_back(u.get_obj().at("domainId").get_str());
    return ids;
  };
  // The spare volume has no users before the machine exists.
  EXPECT_TRUE(users_of_spare().empty());
  Reply r = c().send("POST", "/api/compute/domains", setting);
  run_task(r);
  std::string id = Client::task_id(r);  // the task id is the machine id
  // Attaching the existing volume makes the new machine its only user.
  EXPECT_EQ(std::vector<std::string>{id}, users_of_spare());
  Reply dom = c().get("/api/compute/domains/" + id);
  ASSERT_EQ(200, dom.status) << dom.body;
  const js::Array& disks = dom.obj().at("diskDevices").get_array();
  ASSERT_EQ(2u, disks.size());
  // The new disk is given the first device name, vda, and the attached one follows as the second
  // disk.
  EXPECT_EQ("vda", disks[0].get_obj().at("dev").get_str());
  EXPECT_EQ("vol-spare-1", disks[1].get_obj().at("volId").get_str());
  // The new volume's file is the local-1 pool's directory joined with the requested volName.
  EXPECT_EQ("/vms/local-1/Corvanta-tmp-boot-app-new-1.qcow2",
            disks[0].get_obj().at("sourceFile").get_str());
  // After creation with isStartNewDomain false the status is 2; after act/start it is 1.
  EXPECT_EQ(2, dom.obj().at("status").get_int());
  EXPECT_EQ("app-new", dom.obj().at("domainName").get_str());  // made from the name
  EXPECT_EQ(1024, dom.obj().at("memory").get_obj().at("memory").get_int());

  // A VPC interface, power on, boot order, then detach-and-delete the boot disk.
  run_task(c().send("POST", "/api/compute/domains/" + id + "/devices/interface",
                    js::Object{{"isVhostDriver", true},
                               {"model", 1},
                               {"networkType", 1},
                               {"vpc", js::Object{{"privateNetId", "n1"}, {"vpcId", "v1"}}}}));
  // The added VPC interface makes two interfaces.
  EXPECT_EQ(2u, c().get("/api/compute/domains/" + id + "/domainInterfaceInfo")
                    .obj()
                    .at("bridgeInterfaces")
                    .get_array()
                    .size());
  run_task(c().send("PATCH", "/api/compute/domains/" + id + "/act/start"));
  EXPECT_EQ(1, c().get("/api/compute/domains/" + id).obj().at("status").get_int());
  // The boots list is in boot order: vdb gets boot order 1 and vda gets 2, checked below by index
  // in diskDevices (0 is vda, 1 is vdb).
  run_task(
      c().send("POST", "/api/compute/domains/" + id + "/boot",
               js::Object{{"bootType", 1},
                          {"boots", js::Array{js::Object{{"bus", "virtio"}, {"dev", "vdb"}},
                                              js::Object{{"bus", "virtio"}, {"dev", "vda"}}}}}));
  dom = c().get("/api/compute/domains/" + id);
  EXPECT_EQ(1, dom.obj().at("bootType").get_int());
  EXPECT_EQ(2, dom.obj().at("diskDevices").get_array()[0].get_obj().at("bootOrder").get_int());
  EXPECT_EQ(1, dom.obj().at("diskDevices").get_array()[1].get_obj().at("bootOrder").get_int());
  // Disk 0 is the boot volume made for this machine, which deleteType/1 both detaches and deletes.
  std::string boot_vol = dom.obj().at("diskDevices").get_array()[0].get_obj().at("volId").get_str();
  run_task(c().send("POST", "/api/compute/domains/" + id + "/vols/" + boot_vol + "/deleteType/1"));
  EXPECT_EQ(404, c().get("/api/storage/storageVolumes/" + boot_vol).status);
  // Only the attached spare volume is left; deleteType/0, used in the agent tests, detaches
  // without deleting.
  EXPECT_EQ(1u, c().get("/api/compute/domains/" + id + "/domainDiskInfo")
                    .obj()
                    .at("diskDevices")
                    .get_array()
                    .size());

  // Tags and business groups follow.
  ASSERT_EQ(200, (c().send("POST", "/api/tag/tags/batch/associate",
                           js::Object{{"associationList",
                                       js::Array{js::Object{{"resourceId", id},
                                                            {"resourceName", "app-new"},
                                                            {"resourceType", "VM"},
                                                            {"tagIds", js::Array{"tag-empty"}}}}}})
                      .status));
  // tag-empty had no associations before, so exactly one now.
  EXPECT_EQ(1u, c().get("/api/tag/tags/tag-empty/associate").json.get_array().size());
  ASSERT_EQ(200,
            (c().send("POST", "/api/compute/domainBusinessGroups/bg-db-prod/update",
                      js::Object{{"name", "Prod DB"},
                                 {"businessDomainList", js::Array{js::Object{{"domainId", id}}}}})
                 .status));
  // After the update the group lists only the new machine.
  EXPECT_EQ((std::vector<std::string>{"app-new"}),
            (names_of(fetch_all(c(), "/api/compute/domainBusinessGroups/bg-db-prod/domains", {}))));
  run_task(
      c().send("POST", "/api/compute/domains/health", js::Object{{"domainIds", js::Array{id}}}));

  // Deleting the machine with its volumes keeps volumes other machines use.
  run_task(c().send("DELETE", "/api/compute/domains/" + id + "/2?isNowDo=true"));
  EXPECT_EQ(404, c().get("/api/compute/domains/" + id).status);
  EXPECT_EQ(404, c().get("/api/storage/storageVolumes/vol-spare-1").status);
  // The machine's tag associations go with it.
  EXPECT_TRUE(c().get("/api/tag/tags/tag-empty/associate").json.get_array().empty());
}

// ---------------------------------------------------------------- snapshots

TEST_F(Sim_Test, CustomSnapshotVolumesKeepThePointInTimeData) {
  const std::string vol = "vol-web-01-sys";
  // Fills 8 KiB at the 3 MiB offset with 'A', so the snapshot has known data to keep.
  write_guest(vol, 3 << 20, std::string(8192, 'A'));
  std::string before = checksum(vol);

  // The custom snapshot API takes a list of volume ids, not paths.
  Reply r = c().send("POST", "/api/compute/custom/domains/vm-web-01/snapshots",
                     js::Object{{"snapDisks", js::Array{vol}}});
  run_task(r);
  // The task id is the custom snapshot's id.
  std::string snap_id = Client::task_id(r);
  Reply info = c().get("/api/compute/custom/domainBackup/" + snap_id);
  ASSERT_EQ(200, info.status);
  expect_keys(info.obj(), {"id", "domainId", "hostId", "diskInfoList"}, {},
              "Custom_Domain_Snapshot");
  const js::Array& infos = info.obj().at("diskInfoList").get_array();
  ASSERT_EQ(1u, infos.size());
  const js::Object& di = infos[0].get_obj();
  expect_keys(di, {"volId", "volName", "originVolId", "storagePoolId", "storagePoolName"}, {},
              "Disk_Info");
  EXPECT_EQ(vol, di.at("originVolId").get_str());
  // The snapshot volume's name is ".B." plus the source volume's file name, "_", and exactly 13
  // digits.
  EXPECT_TRUE((std::regex_match(di.at("volName").get_str(),
                                std::regex(R"(^\.B\.web-01-sys\.qcow2_\d{13}$)"))))
      << di.at("volName").get_str();
  std::string snap_vol = di.at("volId").get_str();

  // The guest writes on; the snapshot volume keeps what was there.
  write_guest(vol, 3 << 20, std::string(8192, 'B'));
  write_guest(vol, 15 << 20, std::string(4096, 'C'));
  EXPECT_NE(before, checksum(vol));
  EXPECT_EQ(before, checksum(snap_vol));
  // Reads 4 bytes at 3 MiB from the snapshot volume, which must still be the 'A' data.
  Reply data = c().get("/sim/volumes/" + snap_vol + "/data",
                       {{"offset", std::to_string(3 << 20)}, {"length", "4"}});
  EXPECT_EQ("AAAA", data.body);

  // Listed in the volume's pool under its name, copied sparse, in use by no one.
  js::Array listed = fetch_all(c(), "/api/storage/storagePools/sp-local-1/storageVolumes",
                               {{"nameLike", ".B.web-01-sys.qcow2"}});
  ASSERT_EQ(1u, listed.size());
  const js::Object& lv = listed[0].get_obj();
  EXPECT_TRUE(lv.at("userList").get_array().empty());
  // Only written regions take room, so the snapshot volume's allocation is below its capacity.
  EXPECT_LT(lv.at("allocation").get_uint64(), lv.at("capacity").get_uint64());

  // Deleting the volume, then the custom snapshot.
  run_task(c().send("POST", "/api/storage/storageVolumes/" + snap_vol + "/delete",
                    js::Object{{"deleteAffirm", "yes"}}));
  EXPECT_EQ(404, c().get("/api/storage/storageVolumes/" + snap_vol).status);
  EXPECT_EQ(200, c().send("POST", "/api/compute/custom/domains/del/snapshot/" + snap_id).status);
  EXPECT_EQ(404, c().get("/api/compute/custom/domainBackup/" + snap_id).status);
}

TEST_F(Sim_Test, InternalSnapshotRevertBringsDataBackAndTreeIsKept) {
  const std::string vol = "vol-db-01-log";
  // The checksum before any snapshot is what the revert must bring back.
  std::string original = checksum(vol);
  run_task(c().send("POST", "/api/compute/domains/vm-db-01/snapshots",
                    js::Object{{"name", "Corvanta-full-1700000000"},
                               {"isMemorySnapshot", false},
                               {"description", "before change"},
                               {"snapDisks", js::Array()}}));
  // 64 KiB of 'x' from offset 0 changes the log volume between the two snapshots.
  write_guest(vol, 0, std::string(65536, 'x'));
  // This snapshot names its disk by file path rather than by volume id.
  run_task(c().send("POST", "/api/compute/domains/vm-db-01/snapshots",
                    js::Object{{"name", "user-snap"},
                               {"isMemorySnapshot", false},
                               {"description", ""},
                               {"snapDisks", js::Array{"/vms/local-2/db-01-log.raw"}}}));
  // Sorted by creation time, index 1 is the second snapshot, "user-snap".
  Reply list = c().get("/api/compute/domains/vm-db-01/snapshots", {{"sort", "creationTime"}});
  ASSERT_EQ(2u, list.json.get_array().size());
  const js::Object& second = list.json.get_array()[1].get_obj();
  expect_keys(
      second,
      {"name", "creationTime", "domainId", "isCurrentSnapshot", "isMemorySnapshot", "state"},
      {"parentName", "description"}, "Domain_Snapshot");
  EXPECT_EQ("Corvanta-full-1700000000", second.at("parentName").get_str());
  // The newest snapshot is current until the revert.
  EXPECT_TRUE(second.at("isCurrentSnapshot").get_bool());

  run_task(c().send("PATCH",
                    "/api/compute/domains/vm-db-01/snapshots/Corvanta-full-1700000000/act/revert"));
  // Reverting to the first snapshot undoes the 64 KiB write.
  EXPECT_EQ(original, checksum(vol));
  EXPECT_TRUE(c().get("/api/compute/domains/vm-db-01/snapshots/Corvanta-full-1700000000")
                  .obj()
                  .at("isCurrentSnapshot")
                  .get_bool());

  // Deleting the parent without its children keeps the child, re-parented.
  run_task(c().send("DELETE", "/api/compute/domains/vm-db-01/snapshots/Corvanta-full-1700000000",
                    js::Object{{"isDeleteChildren", false}}));
  list = c().get("/api/compute/domains/vm-db-01/snapshots");
  ASSERT_EQ(1u, list.json.get_array().size());
  EXPECT_FALSE(list.json.get_array()[0].get_obj().count("parentName"));
  EXPECT_EQ(404,
            c().get("/api/compute/domains/vm-db-01/snapshots/Corvanta-full-1700000000").status);
}

// ---------------------------------------------------------------- agent machine disks

TEST_F(Sim_Test, AttachToAgentMakesABlockDeviceWithTheVolumeBytes) {
  // Loop devices can be set up only as root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  const std::string vol = "vol-web-01-data";
  // Source 2 attaches the existing web-01-data.raw from the nfs-share pool rather than making a
  // new volume.
  js::Object setting{{"bus", 1},
                     {"cache", 4},
                     {"capacity", 0},
                     {"ioHangTimeout", 0},
                     {"isEncrypt", false},
                     {"source", 2},
                     {"preallocation", "off"},
                     {"shareable", false},
                     {"type", 0},
                     {"oldPool", "nfs-share"},
                     {"oldVol", "web-01-data.raw"}};
  run_task(c().send("POST", "/api/compute/domains/vm-agent-0001/devices/disk", setting));
  std::string dev = agent_dev(c(), vol);
  // On the agent machine an attached volume appears as a host loop device.
  ASSERT_TRUE(std::regex_match(dev, std::regex("loop[0-9]+"))) << dev;

  std::string bytes;
  {
    std::ifstream in("/dev/" + dev, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The device is as large as the volume's 32 MiB capacity.
  EXPECT_EQ(32u << 20, bytes.size());
  EXPECT_EQ(checksum(vol), sha256(bytes));

  // Writes through the device reach the volume.
  {
    int fd = ::open(("/dev/" + dev).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writes 20 bytes at 5 MiB; the fsync pushes them to the backing file before they are read
    // back over HTTP.
    EXPECT_EQ(20, ::pwrite(fd, "written-through-loop", 20, 5 << 20));
    EXPECT_EQ(0, ::fsync(fd));
    ::close(fd);
  }
  EXPECT_EQ("written-through-loop",
            (c().get("/sim/volumes/" + vol + "/data",
                     {{"offset", std::to_string(5 << 20)}, {"length", "20"}})
                 .body));

  // A second attach of the same volume is refused.
  Reply again = c().send("POST", "/api/compute/domains/vm-agent-0001/devices/disk", setting);
  // The volume is already attached, so a second attach is a conflict answered at once, not a task.
  EXPECT_EQ(409, again.status) << again.body;

  run_task(c().send("POST", "/api/compute/domains/vm-agent-0001/vols/" + vol + "/deleteType/0"));
  // Detaching must release the loop device within loop_released's wait.
  EXPECT_TRUE(loop_released(dev)) << dev << " still bound";
  EXPECT_EQ(200, c().get("/api/storage/storageVolumes/" + vol).status);  // detached, not deleted
}

// /sim/stats: disks attached to the agent machine and machines holding
// snapshot data per host, now and at their peak; a custom snapshot whose
// volumes are gone holds none; a reset starts the peaks from now.
TEST_F(Sim_Test, StatsRecordPeaksUntilReset) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  // Renders a gauge as "now/peak", or "-" when the stat group or the id is absent, so each check
  // compares one string.
  auto gauge = [](const js::Object& stats, const char* key, const std::string& id) {
    const js::Object* all = js::object_get_object(stats, key);
    const js::Object* g = all ? js::object_get_object(*all, id) : nullptr;
    if (!g) return std::string("-");
    return std::to_string(g->at("now").get_uint64()) + "/" +
           std::to_string(g->at("peak").get_uint64());
  };
  auto all = [](const js::Object& stats) {
    const js::Object& g = stats.at("snapshotMachinesAll").get_obj();
    return std::to_string(g.at("now").get_uint64()) + "/" +
           std::to_string(g.at("peak").get_uint64());
  };
  // A custom snapshot of vm-web-01 and an internal one of vm-db-01 put snapshot data on two
  // machines, counted per host.
  Reply custom = c().send("POST", "/api/compute/custom/domains/vm-web-01/snapshots",
                          js::Object{{"snapDisks", js::Array{"vol-web-01-sys"}}});
  run_task(custom);
  std::string snap_vol;
  Reply info = c().get("/api/compute/custom/domainBackup/" + Client::task_id(custom));
  snap_vol = info.obj().at("diskInfoList").get_array()[0].get_obj().at("volId").get_str();
  run_task(c().send("POST", "/api/compute/domains/vm-db-01/snapshots",
                    js::Object{{"name", "s1"}, {"isMemorySnapshot", false}}));
  // Attaching a volume to the agent machine raises its attachedDisks gauge.
  run_task(c().send("POST", "/api/compute/domains/vm-agent-0001/devices/disk",
                    js::Object{{"bus", 1},
                               {"cache", 4},
                               {"source", 2},
                               {"type", 0},
                               {"preallocation", "off"},
                               {"oldPool", "nfs-share"},
                               {"oldVol", "web-01-data.raw"}}));
  js::Object stats = c().get("/sim/stats").obj();
  EXPECT_EQ("1/1", gauge(stats, "attachedDisks", "vm-agent-0001"));
  EXPECT_EQ("1/1", gauge(stats, "snapshotMachines", "host-1"));
  // host-2 is db-01's host, as the hostId filter cases show.
  EXPECT_EQ("1/1", gauge(stats, "snapshotMachines", "host-2"));
  // Two machines hold snapshot data in all.
  EXPECT_EQ("2/2", all(stats));

  run_task(
      c().send("POST", "/api/compute/domains/vm-agent-0001/vols/vol-web-01-data/deleteType/0"));
  run_task(c().send("POST", "/api/storage/storageVolumes/" + snap_vol + "/delete",
                    js::Object{{"deleteAffirm", "yes"}}));
  stats = c().get("/sim/stats").obj();
  // Detaching drops "now" to 0, while "peak" keeps the highest value seen.
  EXPECT_EQ("0/1", gauge(stats, "attachedDisks", "vm-agent-0001"));
  // Deleting the custom snapshot's volume leaves its record but stops it from holding data, so
  // host-1 drops to 0.
  EXPECT_EQ("0/1", gauge(stats, "snapshotMachines", "host-1")) << "its record stays, no volume";
  EXPECT_EQ("1/2", all(stats));

  // DELETE /sim/stats answers with the stats after the reset: gauges at zero disappear and every
  // peak restarts from the current value.
  stats = c().send("DELETE", "/sim/stats").obj();
  EXPECT_EQ("-", gauge(stats, "attachedDisks", "vm-agent-0001"));
  EXPECT_EQ("-", gauge(stats, "snapshotMachines", "host-1"));
  EXPECT_EQ("1/1", gauge(stats, "snapshotMachines", "host-2"));
  EXPECT_EQ("1/1", all(stats));
}

TEST(Sim_Agent, StoppingReleasesAttachedDevicesAndRestartAttachesAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  // The state directory belongs to the test, not to Sim_Process, so it lasts across the stop and
  // the restart.
  test_support::Temp_Root dir("cnware-sim-test");
  const std::string& state = dir.path();
  auto sim = std::make_unique<Sim_Process>(std::vector<std::string>{"--task-delay-ms", "0"}, state);
  std::string dev;
  {
    Client c(*sim);
    ASSERT_TRUE(c.login());
    // Source 2 attaches the existing spare volume to the agent machine.
    Reply r = c.send("POST", "/api/compute/domains/vm-agent-0001/devices/disk",
                     js::Object{{"bus", 1},
                                {"cache", 4},
                                {"source", 2},
                                {"preallocation", "off"},
                                {"oldPool", "local-cnode-1"},
                                {"oldVol", "spare-1.qcow2"}});
    ASSERT_EQ(3, c.wait_task(Client::task_id(r)).at("status").get_int());
    dev = agent_dev(c, "vol-spare-1");
  }
  ASSERT_FALSE(dev.empty());
  // stop() sends SIGTERM; an exit status of 0 means the simulator shut down cleanly.
  EXPECT_EQ(0, sim->stop());
  // Shutting down must release the loop device it had attached.
  EXPECT_TRUE(loop_released(dev)) << dev << " still bound";
  Sim_Process again({}, state);
  Client c(again);
  ASSERT_TRUE(c.login());
  // The restarted simulator attaches the volume again, possibly under a different loop name, so
  // the new name is looked up.
  std::string dev2 = agent_dev(c, "vol-spare-1");
  struct stat st;
  // The new device must have a backing file again.
  EXPECT_EQ(0, ::stat(("/sys/block/" + dev2 + "/loop/backing_file").c_str(), &st)) << dev2;
  again.stop();
}

// ---------------------------------------------------------------- faults, restart, TLS

TEST_F(Sim_Test, InjectedFaultsFailTheNextCallsThenClear) {
  // The fault matches method and path, answers the next two matching calls with the given status
  // and JSON body, and is then used up.
  ASSERT_EQ(200, (c().send("POST", "/sim/faults",
                           js::Object{{"method", "GET"},
                                      {"path", "/api/compute/pools"},
                                      {"count", 2},
                                      {"status", 503},
                                      {"body", js::Object{{"status", 503},
                                                          {"error", "Service Unavailable"},
                                                          {"message", "maintenance"},
                                                          {"path", "/api/compute/pools"}}}})
                      .status));
  for (int i = 0; i < 2; ++i) {
    Reply r = c().get("/api/compute/pools");
    EXPECT_EQ(503, r.status);
    EXPECT_EQ("maintenance", r.obj().at("message").get_str());
  }
  // The third call is past the count and is served normally.
  EXPECT_EQ(200, c().get("/api/compute/pools").status);
  EXPECT_EQ(200, c().get("/api/compute/pools/pool-a").status);  // other paths never matched

  // A dropped connection gives the client no answer; the next call works.
  ASSERT_EQ(200, (c().send("POST", "/sim/faults",
                           js::Object{{"path", "/api/compute/hosts*"}, {"drop", true}})
                      .status));
  // With no answer, Reply keeps status 0.
  EXPECT_EQ(0, c().get("/api/compute/hosts/host-1").status);
  // Without a count the fault fails one call only.
  EXPECT_EQ(200, c().get("/api/compute/hosts/host-1").status);

  // Faults apply before the session check, so a login can fail too.
  ASSERT_EQ(200, (c().send("POST", "/sim/faults",
                           js::Object{{"method", "POST"}, {"path", "/api/login"}, {"status", 500}})
                      .status));
  // login() returns false on the injected 500; the next login goes through.
  EXPECT_FALSE(c().login());
  EXPECT_TRUE(c().login());
}

TEST(Sim_Restart, StateSurvivesARestart) {
  test_support::Temp_Root dir("cnware-sim-test");
  const std::string& state = dir.path();
  std::string vol_id;
  {
    // Task delay 0 lets tasks finish at once; the state directory is shared with the second
    // process.
    Sim_Process sim({"--task-delay-ms", "0"}, state);
    Client c(sim);
    ASSERT_TRUE(c.login());
    Reply r = c.send(
        "POST", "/api/storage/storagePools/sp-nfs/storageVolume",
        js::Object{
            {"capacity", 1 << 20}, {"formatType", 2}, {"name", "kept.raw"}, {"preallocation", 1}});
    // The task id is the new volume's id.
    vol_id = Client::task_id(r);
    EXPECT_EQ(3, c.wait_task(vol_id).at("status").get_int());
    // Writes 7 bytes, "persist", at offset 100 through the admin data endpoint.
    auto res = c.raw().Put(("/sim/volumes/" + vol_id + "/data?offset=100").c_str(),
                           std::string("persist"), "application/octet-stream");
    ASSERT_TRUE(res && res->status == 200);
    // The clean stop lets the second process reuse the state directory.
    EXPECT_EQ(0, sim.stop());
  }
  Sim_Process sim({}, state);
  Client c(sim);
  // A new client has no cookie, so the first request is refused.
  EXPECT_EQ(401, c.get("/api/storage/storageVolumes/" + vol_id).status);  // sessions do not survive
  ASSERT_TRUE(c.login());
  EXPECT_EQ(200, c.get("/api/storage/storageVolumes/" + vol_id).status);
  // The 7 bytes written before the restart are read back from the same offset.
  EXPECT_EQ("persist",
            (c.get("/sim/volumes/" + vol_id + "/data", {{"offset", "100"}, {"length", "7"}}).body));
  sim.stop();
}

TEST(Sim_Tls, ServesHttpsWithASelfSignedCertificate) {
  // An empty state directory makes Sim_Process create its own temporary one; the third argument
  // turns on TLS.
  Sim_Process sim({}, "", true);
  // The client uses https for a TLS simulator and does not verify the server's certificate.
  Client c(sim);
  ASSERT_TRUE(c.login());
  Reply r = c.get("/api/identity/about/us/product");
  ASSERT_EQ(200, r.status);
  EXPECT_EQ("9.3.1", r.obj().at("productVersion").get_str());
  struct stat st;
  // The simulator writes its certificate into the state directory as tls-cert.pem.
  EXPECT_EQ(0, ::stat((sim.state_dir() + "/tls-cert.pem").c_str(), &st));
}

}  // namespace
}  // namespace sim_test

// cnware-sim with a real Ceph cluster: volumes of DISTRIBUTE pools are RBD
// images that librbd reads directly, internal snapshots are RBD snapshots of
// the same name, custom snapshots copy the image at that moment, and the
// records name the images and the cluster as the module will use them.
#include "host/ceph/ceph_client.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"
#include "tests/integration/host/ceph/test_cluster.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace sim_test {
namespace {

// The engine is seeded once per process, and each call continues its stream. Each char takes the
// low byte of one 64-bit output.
std::string random_bytes(size_t n) {
  static std::mt19937_64 gen(std::random_device{}());
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Each test starts the simulator with a client config for the shared test cluster, plus a fixture
// whose cluster volumes carry a per-process suffix. A separate Ceph client reads the images
// directly, so what the simulator reports can be checked against librbd.
class Sim_RBD_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const corvanta::Test_Cluster& cl = corvanta::Test_Cluster::get();
    // A skip in SetUp leaves ceph_ null, and TearDown checks for that.
    if (!cl.ready) GTEST_SKIP() << cl.skip_reason;
    cluster_ = &cl;
    root_.reset(new test_support::Temp_Root("cnware-sim-rbd"));
    dir_ = root_->path();
    // Image names of this process only, so runs sharing a cluster never meet.
    suffix_ = "-t" + std::to_string(::getpid());
    conf_ = dir_ + "/client.json";
    // The client config carries the cluster's monitor address, user, key and pool; the simulator
    // reads it through --ceph-conf.
    std::ofstream(conf_) << js::write(js::Object{
        {"mon_host", cl.mon_host}, {"user", cl.user}, {"key", cl.key}, {"pool", cl.pool}});
    fixture_ = dir_ + "/fixture.json";
    write_fixture();
    start({"--ceph-conf", conf_});
    ceph_.reset(new ceph::Ceph_Client(cl.user, cl.options()));
    ASSERT_TRUE(ceph_->connect()) << ceph_->last_error();
  }

  void TearDown() override {
    // The client and simulator are stopped first. Then every image in the pool that contains this
    // process's suffix is removed, and the temp root goes last.
    api_.reset();
    sim_.reset();
    if (ceph_) {
      std::vector<std::string> names;
      if (ceph_->list_images(cluster_->pool, names))
        for (const auto& n : names)
          if (n.find(suffix_) != std::string::npos) ceph_->remove_image(image(n), true);
    }
    root_.reset();
  }

  // The default fixture with the names of its DISTRIBUTE volumes made unique.
  void write_fixture() {
    // Appends suffix_ to the name of every disk in pool "sp-ceph", so "mixed-01-sys" becomes
    // "mixed-01-sys-t<pid>". Disks with no pool key, or in another pool, keep their names.
    std::ifstream in(default_fixture());
    std::stringstream ss;
    ss << in.rdbuf();
    js::Value fx;
    ASSERT_TRUE(js::read(ss.str(), fx));
    for (auto& m : fx.get_obj()["machines"].get_array())
      for (auto& d : m.get_obj()["disks"].get_array()) {
        js::Object& disk = d.get_obj();
        if (disk.count("pool") && disk["pool"].get_str() == "sp-ceph")
          disk["name"] = disk["name"].get_str() + suffix_;
      }
    std::ofstream(fixture_) << js::write(fx);
  }

  void start(std::vector<std::string> extra) {
    // A running simulator is told to keep its state before it is torn down, so a restart finds the
    // same state directory. extra is taken by value, so the prepended fixture and task-delay
    // options do not touch the caller's vector.
    api_.reset();
    if (sim_) {
      sim_->keep_state = true;
      sim_.reset();
    }
    extra.insert(extra.begin(), {"--fixture", fixture_, "--task-delay-ms", "0"});
    sim_.reset(new Sim_Process(extra, dir_ + "/state"));
    api_.reset(new Client(*sim_));
    ASSERT_TRUE(api_->login());
  }

  Client& c() { return *api_; }
  std::string image(const std::string& name) const { return cluster_->pool + "/" + name; }

  // Expects HTTP 200 for the request, waits for the task it started, and checks the task's final
  // status against want_status.
  js::Object run_task(const Reply& r, int want_status = 3) {
    EXPECT_EQ(200, r.status) << r.body;
    js::Object t = c().wait_task(Client::task_id(r));
    EXPECT_EQ(want_status, t.at("status").get_int()) << js::write(js::Value(t));
    return t;
  }

  // Sends the raw bytes through the simulator's guest-write route at the given offset.
  void write_guest(const std::string& vol_id, uint64_t offset, const std::string& data) {
    auto res =
        c().raw().Put(("/sim/volumes/" + vol_id + "/data?offset=" + std::to_string(offset)).c_str(),
                      data, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(200, res->status) << res->body;
  }

  std::string checksum(const std::string& vol_id) {
    Reply r = c().get("/sim/volumes/" + vol_id + "/checksum");
    EXPECT_EQ(200, r.status) << r.body;
    // Returns "" on failure, so a comparison with a real digest fails visibly.
    return r.status == 200 ? r.obj().at("sha256").get_str() : "";
  }

  // Bytes of an image or "pool/image@snapshot", read with librbd.
  std::string rbd_read(const std::string& spec, uint64_t off, size_t len) {
    std::string buf(len, '\0');
    // An '@' in the spec selects the snapshot reader. Either path returns "" when the open fails
    // or fewer than len bytes come back, so comparisons with expected data fail.
    if (spec.find('@') != std::string::npos) {
      ceph::Ceph_Snapshot snap;
      EXPECT_TRUE(ceph_->open_snapshot(spec, snap)) << ceph_->last_error();
      if (!snap.is_open() || snap.read(off, len, &buf[0]) != static_cast<ssize_t>(len)) return "";
    } else {
      ceph::Ceph_Image img;
      EXPECT_TRUE(ceph_->open_image(spec, img, true)) << ceph_->last_error();
      if (!img.is_open() || img.read(off, len, &buf[0]) != static_cast<ssize_t>(len)) return "";
    }
    return buf;
  }
  uint64_t rbd_size(const std::string& spec) {
    uint64_t n = 0;
    EXPECT_TRUE(ceph_->image_size(spec, n)) << ceph_->last_error();
    return n;
  }
  std::vector<std::string> rbd_snapshots(const std::string& spec) {
    std::vector<std::string> names;
    EXPECT_TRUE(ceph_->list_snapshots(spec, names)) << ceph_->last_error();
    return names;
  }
  bool rbd_exists(const std::string& spec) {
    // Starts at true, so a query that fails reads as "still exists". That failure is also recorded
    // by the EXPECT.
    bool exists = true;
    EXPECT_TRUE(ceph_->image_exists(spec, exists)) << ceph_->last_error();
    return exists;
  }

  std::string volume_path(const std::string& vol_id) {
    Reply r = c().get("/api/storage/storageVolumes/" + vol_id);
    EXPECT_EQ(200, r.status) << r.body;
    return r.status == 200 ? r.obj().at("data").get_obj().at("path").get_str() : "";
  }

  // The machine's disk records by volume id.
  std::map<std::string, js::Object> disks_of(const std::string& vm_id) {
    Reply r = c().get("/api/compute/domains/" + vm_id);
    EXPECT_EQ(200, r.status) << r.body;
    std::map<std::string, js::Object> out;
    if (r.status == 200)
      for (const auto& d : r.obj().at("diskDevices").get_array())
        out[d.get_obj().at("volId").get_str()] = d.get_obj();
    return out;
  }

  // The body for a new disk in "ceph-pool". Only its name and capacity vary between calls.
  static js::Object new_disk(const std::string& name, uint64_t capacity) {
    return js::Object{{"bus", 1},
                      {"cache", 4},
                      {"capacity", capacity},
                      {"isEncrypt", false},
                      {"source", 1},
                      {"preallocation", "off"},
                      {"shareable", false},
                      {"type", 2},
                      {"ioHangTimeout", 0},
                      {"poolName", "ceph-pool"},
                      {"volName", name}};
  }

  // Borrowed from the process-wide cluster object and not owned by the fixture.
  const corvanta::Test_Cluster* cluster_ = nullptr;
  std::unique_ptr<test_support::Temp_Root> root_;
  std::string dir_, suffix_, conf_, fixture_;
  std::unique_ptr<Sim_Process> sim_;
  std::unique_ptr<Client> api_;
  std::unique_ptr<ceph::Ceph_Client> ceph_;
};

TEST_F(Sim_RBD_Test, InternalSnapshotOfTwoRbdDisksIsAnRbdSnapshotOnEach) {
  // The two disks are 16 MiB and 8 MiB.
  const std::string names[2] = {"rbd-sys" + suffix_, "rbd-data" + suffix_};
  const uint64_t sizes[2] = {16 << 20, 8 << 20};
  Reply made = c().send("POST", "/api/compute/domains",
                        js::Object{{"name", "rbd-vm" + suffix_},
                                   {"hostId", "host-3"},
                                   {"memorySize", 512},
                                   {"cpu", js::Object{{"sockets", 1}, {"cores", 1}}},
                                   {"diskDevices", js::Array{new_disk(names[0], sizes[0]),
                                                             new_disk(names[1], sizes[1])}}});
  run_task(made);
  // The creation task's id is used as the machine id.
  std::string vm = Client::task_id(made);

  // The disks name their images as "pool/image" and lie in a DISTRIBUTE pool
  // whose store is the cluster, reached with cephx.
  std::map<std::string, js::Object> disks = disks_of(vm);
  ASSERT_EQ(2u, disks.size());
  std::vector<std::string> vols;
  // Disks are matched to names by their sourceFile, so vols[i] pairs with names[i]. A disk whose
  // sourceFile is not exactly "pool/image" matches nothing.
  for (int i = 0; i < 2; ++i)
    for (const auto& kv : disks)
      if (kv.second.at("sourceFile").get_str() == image(names[i])) vols.push_back(kv.first);
  ASSERT_EQ(2u, vols.size()) << "sourceFile is not the image specification";
  for (int i = 0; i < 2; ++i) {
    const js::Object& d = disks[vols[i]];
    EXPECT_EQ(4, d.at("storagePoolType").get_int());
    EXPECT_EQ(image(names[i]), volume_path(vols[i]));
    EXPECT_EQ(sizes[i], rbd_size(image(names[i])));
    // Follows the disk to its pool, then to the pool's store through storageSanId, and checks the
    // store's monitor address and auth flag.
    Reply pool = c().get("/api/storage/storagePools/" + d.at("storagePoolId").get_str());
    ASSERT_EQ(200, pool.status) << pool.body;
    Reply store = c().get("/api/storage/stores/" +
                          pool.obj().at("data").get_obj().at("storageSanId").get_str());
    ASSERT_EQ(200, store.status) << store.body;
    const js::Object& s = store.obj().at("data").get_obj();
    EXPECT_EQ(4, s.at("storeType").get_int());
    EXPECT_EQ(cluster_->mon_host, s.at("ip").get_str());
    EXPECT_TRUE(s.at("chap").get_bool());
  }

  // Guest writes land in the images; the checksum is that of the image.
  std::string before[2] = {random_bytes(65536), random_bytes(4096)};
  // The second write ends exactly at the 8 MiB end of the data disk: (8 << 20) − 4096 + 4096.
  const uint64_t at[2] = {1 << 20, (8 << 20) - 4096};
  for (int i = 0; i < 2; ++i) {
    write_guest(vols[i], at[i], before[i]);
    EXPECT_EQ(before[i], rbd_read(image(names[i]), at[i], before[i].size()));
    // The simulator's checksum must equal the sha256 of the whole image as librbd reads it.
    EXPECT_EQ(sha256(rbd_read(image(names[i]), 0, sizes[i])), checksum(vols[i]));
  }
  // Kept so the revert can be checked against the checksums from before the snapshot.
  std::string sum[2] = {checksum(vols[0]), checksum(vols[1])};

  // An internal snapshot makes an RBD snapshot of the same name on each image.
  const std::string snap = "Corvanta-full-1765500000";
  run_task(c().send("POST", "/api/compute/domains/" + vm + "/snapshots",
                    js::Object{{"name", snap}, {"isMemorySnapshot", false}}));
  // Exactly one snapshot on each image, with the requested name.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(std::vector<std::string>{snap}, rbd_snapshots(image(names[i])));

  // The guest writes on: the image changes, its snapshot does not.
  for (int i = 0; i < 2; ++i) {
    // Writes the same number of bytes at the same offset, so the snapshot's copy of that range can
    // be compared directly.
    std::string after = random_bytes(before[i].size());
    write_guest(vols[i], at[i], after);
    EXPECT_EQ(after, rbd_read(image(names[i]), at[i], after.size()));
    EXPECT_EQ(before[i], rbd_read(image(names[i]) + "@" + snap, at[i], before[i].size()));
  }

  // Revert rolls both images back; delete removes both RBD snapshots.
  run_task(c().send("PATCH", "/api/compute/domains/" + vm + "/snapshots/" + snap + "/act/revert"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(before[i], rbd_read(image(names[i]), at[i], before[i].size()));
    EXPECT_EQ(sum[i], checksum(vols[i]));
  }
  run_task(c().send("DELETE", "/api/compute/domains/" + vm + "/snapshots/" + snap,
                    js::Object{{"isDeleteChildren", false}}));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(rbd_snapshots(image(names[i])).empty());

  // Deleting the machine with its disks removes the images, snapshots and all.
  run_task(c().send("POST", "/api/compute/domains/" + vm + "/snapshots",
                    js::Object{{"name", "left-behind"}}));
  run_task(c().send("DELETE", "/api/compute/domains/" + vm + "/2"));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(rbd_exists(image(names[i]))) << names[i];
}

TEST_F(Sim_RBD_Test, CustomSnapshotOfAMixedMachineCopiesTheRbdDiskAtThatMoment) {
  // A fixture machine; its disk image carries the suffix that write_fixture added.
  const std::string vol = "vol-mixed-01-sys", name = "mixed-01-sys" + suffix_;
  write_guest(vol, 4096, std::string(8192, 'A'));
  std::string before = checksum(vol);

  Reply r = c().send("POST", "/api/compute/custom/domains/vm-mixed-01/snapshots", js::Object());
  run_task(r);
  std::string snap_id = Client::task_id(r);
  Reply info = c().get("/api/compute/custom/domainBackup/" + snap_id);
  ASSERT_EQ(200, info.status) << info.body;
  std::string copy_vol, copy_name;
  // The copy is found by the id of the volume it came from.
  for (const auto& d : info.obj().at("diskInfoList").get_array())
    if (d.get_obj().at("originVolId").get_str() == vol) {
      copy_vol = d.get_obj().at("volId").get_str();
      copy_name = d.get_obj().at("volName").get_str();
    }
  ASSERT_FALSE(copy_vol.empty()) << info.body;
  // The copy's name is ".B." plus the source image name, then "_" and 13 digits.
  EXPECT_TRUE(std::regex_match(copy_name, std::regex("^\\.B\\." + name + "_\\d{13}$")))
      << copy_name;
  EXPECT_EQ(image(copy_name), volume_path(copy_vol));
  EXPECT_TRUE(rbd_exists(image(copy_name)));
  EXPECT_TRUE(rbd_snapshots(image(name)).empty()) << "the copy's temporary snapshot stayed";

  // The guest writes on; the copy keeps the data of that moment.
  write_guest(vol, 4096, std::string(8192, 'B'));
  // After the source is overwritten with 'B', the copy still reads 'A' at the same range, and its
  // checksum is the one from before.
  EXPECT_EQ(std::string(8192, 'A'), rbd_read(image(copy_name), 4096, 8192));
  EXPECT_EQ(before, checksum(copy_vol));
  EXPECT_NE(before, checksum(vol));

  // Deleting the custom snapshot deletes its volumes, the RBD copy too.
  EXPECT_EQ(200, c().send("POST", "/api/compute/custom/domains/del/snapshot/" + snap_id).status);
  // The copy image is gone, but the source image stays.
  EXPECT_FALSE(rbd_exists(image(copy_name)));
  EXPECT_TRUE(rbd_exists(image(name)));
}

TEST_F(Sim_RBD_Test, VolumeApiAdminRecordsAndRestartWithoutTheConfFile) {
  // Fixture volumes are made in the cluster with their data.
  const std::string fx_vol = "vol-ceph-01-data", fx_image = image("ceph-app-01-data" + suffix_);
  // The fixture volume's image holds the data the simulator reports: its 16 MiB digest and its
  // first 4096 bytes match.
  EXPECT_EQ(sha256(rbd_read(fx_image, 0, 16 << 20)), checksum(fx_vol));
  EXPECT_EQ(
      rbd_read(fx_image, 0, 4096),
      c().get("/sim/volumes/" + fx_vol + "/data", {{"offset", "0"}, {"length", "4096"}}).body);

  // A volume made and deleted through the storage API.
  const std::string name = "api-vol" + suffix_;
  // The volume id comes from the creation task, and the delete needs the affirm field.
  Reply made = c().send("POST", "/api/storage/storagePools/sp-ceph/storageVolume",
                        js::Object{{"name", name}, {"capacity", 4 << 20}, {"formatType", 2}});
  run_task(made);
  EXPECT_EQ(uint64_t(4 << 20), rbd_size(image(name)));
  run_task(c().send("POST", "/api/storage/storageVolumes/" + Client::task_id(made) + "/delete",
                    js::Object{{"deleteAffirm", "yes"}}));
  EXPECT_FALSE(rbd_exists(image(name)));

  // Names an RBD image cannot have, and attaching RBD volumes to the agent
  // machine, are refused at once.
  EXPECT_EQ(400, c().send("POST", "/api/storage/storagePools/sp-ceph/storageVolume",
                          js::Object{{"name", "a@b"}, {"capacity", 1 << 20}, {"formatType", 2}})
                     .status);
  // The agent machine may neither take an existing cluster volume nor get a new one. The refused
  // create must leave no image behind.
  EXPECT_EQ(400, c().send("POST", "/api/compute/domains/vm-agent-0001/devices/disk",
                          js::Object{{"source", 2},
                                     {"oldPool", "ceph-pool"},
                                     {"oldVol", "ceph-app-01-data" + suffix_}})
                     .status);
  EXPECT_EQ(400, c().send("POST", "/api/compute/domains/vm-agent-0001/devices/disk",
                          new_disk("agent-rbd" + suffix_, 1 << 20))
                     .status);
  EXPECT_FALSE(rbd_exists(image("agent-rbd" + suffix_)));

  // The Ceph storage record for the agent's platform record; no key leaves.
  Reply info = c().get("/sim/ceph");
  ASSERT_EQ(200, info.status);
  EXPECT_TRUE(info.obj().at("configured").get_bool());
  EXPECT_EQ(cluster_->mon_host, info.obj().at("monHost").get_str());
  const js::Array& recs = info.obj().at("storInfos").get_array();
  ASSERT_EQ(1u, recs.size());
  EXPECT_EQ("store-ceph", recs[0].get_obj().at("storage_uuid").get_str());
  EXPECT_EQ(cluster_->user, recs[0].get_obj().at("username").get_str());
  // The cluster key must not appear in either response body.
  for (const char* path : {"/sim/ceph", "/sim/state"})
    EXPECT_EQ(std::string::npos, c().get(path).body.find(cluster_->key)) << path;

  // The state remembers the cluster: a restart without --ceph-conf still
  // reaches the images.
  std::string sum = checksum(fx_vol);
  // Restarts with the kept state and no config option. The checksum is unchanged, and new writes
  // still reach the image.
  start({});
  EXPECT_EQ(sum, checksum(fx_vol));
  write_guest(fx_vol, 0, "restarted");
  EXPECT_EQ("restarted", rbd_read(fx_image, 0, 9));
}

TEST_F(Sim_RBD_Test, AKeyTheClusterRefusesStopsTheStartWithTheReason) {
  std::string bad = dir_ + "/bad.json";
  std::ofstream(bad) << js::write(
      js::Object{{"mon_host", cluster_->mon_host},
                 {"user", cluster_->user},
                 {"key", "AQBmZXlmZXlmZXlmZXlmZXlmZXlmZXlmZXlmZXlmZXk9PQ=="},
                 {"pool", cluster_->pool}});
  // Runs the simulator binary directly with a config whose key the cluster refuses. Port 0 lets
  // the system pick a free port.
  auto [status, out] = test_support::run_command({CNWARE_SIM_BIN, "--fixture", fixture_, "--state",
                                                  dir_ + "/bad-state", "--listen", "127.0.0.1:0",
                                                  "--ceph-conf", bad});
  // The start fails with exit 1 and both reasons, and never gets as far as listening or writing
  // its state file.
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(std::string::npos, out.find("Ceph cluster of DISTRIBUTE pools is unusable")) << out;
  EXPECT_NE(std::string::npos, out.find("invalid key")) << out;
  EXPECT_EQ(std::string::npos, out.find("listening")) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad-state/state.json"));
}

}  // namespace
}  // namespace sim_test

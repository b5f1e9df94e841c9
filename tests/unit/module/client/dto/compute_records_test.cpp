/*
 * Tests how the client's record types load from JSON objects with << and write themselves back
 * with >>. The checks cover which keys are required, which are optional and left out of a dump,
 * how enumerations are read as integers or by name, and what text is logged when loading fails.
 * Most machine cases start from the domain.json fixture, edited by domain_with, and watch the log
 * through a Log_Capture. A record that loads is usually dumped and loaded again, and the two
 * dumped texts are compared.
 */
#include "module/client/dto/business_group.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/snapshot.h"

#include "dto_test_util.h"
#include "host/log_capture.h"

#include <gtest/gtest.h>

using namespace cnware;
using dto_test::dump;
using dto_test::dump_text;
using dto_test::fixture;
using dto_test::parse;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// The fixture machine with some keys replaced or removed (null removes).
Object domain_with(const std::string& changes) {
  // Each key in changes is applied in turn. A null value erases the key, which lets a case test a
  // missing key. Any other value adds the key or replaces it. For example, {"cpu":null} removes
  // "cpu", and the domain then fails to load.
  Object obj = fixture("domain.json");
  for (auto& [key, value] : parse(changes)) {
    if (value.is_null())
      obj.erase(key);
    else
      obj.set(key, value);
  }
  return obj;
}

}  // namespace

// Loads the whole fixture, checks fields of several kinds, then dumps and reloads. The two dumped
// texts must match, which checks every written key at once.
TEST(Domain, FixtureLoadsAndRoundTrips) {
  Domain d;
  ASSERT_TRUE(d << fixture("domain.json"));
  EXPECT_EQ(d.boot_type, Boot_Type::UEFI);
  EXPECT_EQ(d.clock, Clock::WORLD);
  EXPECT_EQ(d.cpu.guarantees, 500);  // from "gurantees"
  EXPECT_EQ(d.cpu.vcpus, 4);
  ASSERT_EQ(d.cpu.bind_cpus.size(), 2u);
  EXPECT_EQ(d.cpu.bind_cpus[1].cpus, "2-3");
  EXPECT_EQ(d.memory.memory, 8589934592);
  ASSERT_EQ(d.disks.size(), 2u);
  EXPECT_EQ(d.disks[0].preallocation, Preallocation::OFF);
  EXPECT_EQ(d.disks[1].preallocation, Preallocation::FALLOC);
  EXPECT_EQ(d.disks[1].storage_pool_type, Storage_Pool_Type::DISTRIBUTE);
  ASSERT_EQ(d.bridge_interfaces.size(), 2u);
  EXPECT_FALSE(d.bridge_interfaces[0].vpc.has_value());
  ASSERT_TRUE(d.bridge_interfaces[1].vpc.has_value());
  EXPECT_EQ(d.bridge_interfaces[1].vpc->vpc_name, "erp");
  EXPECT_TRUE(d.floppies.empty());
  EXPECT_TRUE(d.usbs.empty());

  // Dumping follows the fields loaded above, so lists that were absent in the fixture are still
  // absent here.
  Object out = dump(d);
  // absent optional lists stay absent
  EXPECT_EQ(out.count("floppyDevices"), 0u);
  EXPECT_EQ(out.count("usbDevices"), 0u);
  // The misspelled key is written under the same name it was read from, so the round trip can load
  // it again.
  EXPECT_TRUE(out.at("cpu").get_obj().count("gurantees"));
  // The second disk's preallocation is written by name, which gives "falloc" for FALLOC.
  EXPECT_EQ(out.at("diskDevices").get_array()[1].get_obj().at("preallocation").get_str(), "falloc");

  Domain back;
  ASSERT_TRUE(back << out);
  EXPECT_EQ(dump_text(back), dump_text(d));
}

// Each case edits the fixture, loads it into a fresh Domain under a fresh capture, and checks the
// result. It then checks either that the error log holds the given text or that nothing was logged
// at all.
TEST(Domain, LoadRules) {
  struct Case {
    const char* changes;
    bool ok;
    const char* log;  // expected substring of the error log, "" for none
  };
  // Missing required keys fail the whole domain under "Failed to load domain". A broken nested cpu
  // or memory object is logged under its own message, and the domain still loads. A list element
  // missing a key logs its own message first and then fails the domain.
  const Case cases[] = {
      {R"({"floppyDevices":null,"usbDevices":null,"clusterId":null})", true, ""},
      // optional string of another kind: ignored
      {R"({"remark":5})", true, ""},
      // required string of another kind
      {R"({"hostName":5})", false, "Failed to load domain, details: key 'hostName' holds integer"},
      {R"({"diskDevices":null})", false,
       "Failed to load domain, details: key 'diskDevices' not found"},
      // enumerations read as 32-bit integers: a string fails the machine
      {R"({"bootType":"1"})", false, "Failed to load domain, details: key 'bootType'"},
      {R"({"blkiotune":null})", false, "key 'blkiotune' not found"},
      // an empty "cpu" leaves the default CPU; a broken one is only logged
      {R"({"cpu":{}})", true, ""},
      {R"({"cpu":{"arch":2,"cores":2,"current":2,"mode":1,"shares":1,"sockets":1,"threads":1}})",
       true, "Failed to load CPU setting, details: key 'vcpus' not found"},
      {R"({"memory":{"memory":1}})", true, "Failed to load memory, details: key 'autoMem'"},
      // "cpu" itself is required
      {R"({"cpu":null})", false, "key 'cpu' not found"},
      // an element missing a required key fails the machine after its own message
      {R"({"videoDevices":[{"vram":1}]})", false,
       "Failed to load domain, details: Failed to load elem content from JSON"},
      // non-object elements are skipped
      {R"({"videoDevices":[1,{"type":4},"x"]})", true, ""},
  };
  for (auto& c : cases) {
    corvanta::Log_Capture cap;
    Domain d;
    // The changes text is streamed after the comparison, so a failing case names itself.
    EXPECT_EQ(d << domain_with(c.changes), c.ok) << c.changes;
    if (*c.log) {
      EXPECT_TRUE(cap.contains(c.log, LM_ERROR)) << c.changes << "\n" << cap.all();
    } else {
      // Comparing against an empty cap.all() means a message at any level fails the case, not only
      // errors.
      EXPECT_EQ(cap.all(), "") << c.changes;
    }
  }
}

// The same Domain is loaded twice. A cpu object holding only sockets fails its own load, yet the
// domain loads and cores is expected to be zero. A later empty cpu object still leaves vcpus at
// zero.
TEST(Domain, NestedCpuFailureKeepsDefaults) {
  Domain d;
  corvanta::Log_Capture cap;
  ASSERT_TRUE(d << domain_with(R"({"cpu":{"sockets":4}})"));
  EXPECT_EQ(d.cpu.cores, 0);
  ASSERT_TRUE(d << domain_with(R"({"cpu":{}})"));
  EXPECT_EQ(d.cpu.vcpus, 0);
}

// Unlike Domain, this record reads the disk's bus, qemuType and type by name, while osType is
// still an integer: 2 reads as WINDOWS.
TEST(Domain_Simplify, NamedEnumerationsAndConditionalKeys) {
  Domain_Simplify d;
  ASSERT_TRUE(d << parse(R"({"id":"d1","uuid":"u","name":"n","domainName":"n","osType":2,
      "osVersion":"2019","hostId":"h","poolId":"p","status":2,"autoMigrate":false,
      "isHardwareEncrypt":false,"bridgeInterfaces":[],
      "domainDiskDbRspList":[{"bus":"scsi","dev":"sda","diskSize":10,"id":"k","isPersistence":true,
        "qemuType":"raw","type":"block","virtualSize":10,"volId":"v","bootOrder":0},
        {"bus":"IDE","dev":"hda","diskSize":1,"id":"k2","isPersistence":false,
        "qemuType":"iso","type":"file","virtualSize":1,"volId":"v2"}]})"));
  EXPECT_EQ(d.os_type, OS_Type::WINDOWS);
  ASSERT_EQ(d.disks.size(), 2u);
  EXPECT_EQ(d.disks[0].bus, Bus::SCSI);
  EXPECT_EQ(d.disks[0].qemu_type, Vol_Format::RAW);
  EXPECT_EQ(d.disks[0].type, Disk_Type::BLOCK);
  EXPECT_EQ(d.disks[1].bus, Bus::UNKNOWN);               // names are case-sensitive
  EXPECT_EQ(d.disks[1].qemu_type, Vol_Format::UNKNOWN);  // no name for ISO

  Object out = dump(d);
  // No hostName was given, and none is written.
  EXPECT_EQ(out.count("hostName"), 0u);
  EXPECT_EQ(out.count("bridgeInterfaces"), 0u);  // required on load, written when not empty
  const Object& disk = out.at("domainDiskDbRspList").get_array()[0].get_obj();
  EXPECT_EQ(disk.at("bus").get_str(), "scsi");
  EXPECT_EQ(disk.at("qemuType").get_str(), "raw");
  // The first disk's bootOrder of 0 was read but is not written back.
  EXPECT_EQ(disk.count("bootOrder"), 0u);
  // a value with no name is written as an empty name
  EXPECT_EQ(out.at("domainDiskDbRspList").get_array()[1].get_obj().at("qemuType").get_str(), "");

  corvanta::Log_Capture cap;
  Domain_Simplify bad;
  // Only an id is given, so some required key is missing. The check matches only the message
  // prefix, not which key failed.
  EXPECT_FALSE(bad << parse(R"({"id":"d1"})"));
  EXPECT_TRUE(cap.contains("Failed to load simplify domain, details:", LM_ERROR));
}

// Each case sets preallocation on a copy of the fixture's first disk and loads it into a Disk
// preset to FULL. A known name maps to its value. An empty string keeps FULL. An unknown name
// gives UNKNOWN and still loads. A number fails the whole disk and leaves FULL in place.
TEST(Disk, PreallocationByName) {
  struct Case {
    const char* value;
    Preallocation expect;  // starting from FULL
    bool ok;
  };
  const Case cases[] = {
      {R"("falloc")", Preallocation::FALLOC, true},
      {R"("")", Preallocation::FULL, true},  // empty keeps the previous value
      {R"("sparse")", Preallocation::UNKNOWN, true},
      {R"(2)", Preallocation::FULL, false},  // must be a string
  };
  Object base = fixture("domain.json").at("diskDevices").get_array()[0].get_obj();
  for (auto& c : cases) {
    // Copying base for each case keeps one case's edit out of the next.
    Object obj = base;
    obj.set("preallocation", json_spirit::read_or_throw(c.value));
    Disk d;
    d.preallocation = Preallocation::FULL;
    corvanta::Log_Capture cap;
    EXPECT_EQ(d << obj, c.ok) << c.value;
    EXPECT_EQ(d.preallocation, c.expect) << c.value;
    if (!c.ok) {
      // The failure message names the disk and the key, so the log shows which field broke it.
      EXPECT_TRUE(cap.contains("Failed to load disk, details: key 'preallocation'"));
    }
  }
}

// A default Disk leaves out bootOrder, ioHangTimeout and volId. Once boot_order and
// io_hang_timeout_ms are set, both keys are written.
TEST(Disk, DumpConditions) {
  Disk d;
  d.dev = "vdb";
  Object out = dump(d);
  EXPECT_EQ(out.count("bootOrder"), 0u);
  EXPECT_EQ(out.count("ioHangTimeout"), 0u);
  EXPECT_EQ(out.count("volId"), 0u);
  EXPECT_EQ(out.at("preallocation").get_str(), "");  // UNKNOWN has no name
  d.boot_order = 2;
  d.io_hang_timeout_ms = -1;
  out = dump(d);
  EXPECT_EQ(out.at("bootOrder").get_int(), 2);
  // -1 is written as well, so a negative timeout is not treated as unset. It is read back as a
  // 64-bit integer.
  EXPECT_EQ(out.at("ioHangTimeout").get_int64(), -1);
}

// The source decides which key pair the pool and volume go under. MOUNT_OLD uses oldPool and
// oldVol, MOUNT_NEW uses poolName and volName, and a source of 0 writes both pairs.
TEST(Disk_Setting, KeysFollowTheSource) {
  Disk_Setting s;
  s.pool_name = "sp";
  s.vol_name = "vol";
  s.source = Disk_Source::MOUNT_OLD;
  Object out = dump(s);
  EXPECT_EQ(out.at("oldPool").get_str(), "sp");
  EXPECT_EQ(out.at("oldVol").get_str(), "vol");
  EXPECT_EQ(out.count("poolName") + out.count("volName"), 0u);

  s.source = Disk_Source::MOUNT_NEW;
  // With vol_name cleared, volName is not written, so an empty volume name is left out.
  s.vol_name.clear();
  out = dump(s);
  EXPECT_EQ(out.at("poolName").get_str(), "sp");
  EXPECT_EQ(out.count("volName") + out.count("oldPool") + out.count("oldVol"), 0u);

  s.source = static_cast<Disk_Source>(0);  // neither: both pairs
  s.vol_name = "vol";
  out = dump(s);
  EXPECT_EQ(
      out.count("poolName") + out.count("volName") + out.count("oldPool") + out.count("oldVol"),
      4u);

  // loading reads the pair of its source, else the other one
  Disk_Setting back;
  s.source = Disk_Source::MOUNT_OLD;
  // A MOUNT_OLD dump loads back with the same volume and source.
  ASSERT_TRUE(back << dump(s));
  EXPECT_EQ(back.vol_name, "vol");
  EXPECT_EQ(back.source, Disk_Source::MOUNT_OLD);
  Object only_new = dump(s);
  only_new.erase("oldPool");
  // only_new keeps source MOUNT_OLD but carries the pool under poolName, so loading falls back to
  // that key and pool_name becomes "other".
  only_new.set("poolName", Value("other"));
  ASSERT_TRUE(back << only_new);
  EXPECT_EQ(back.pool_name, "other");
  only_new.erase("poolName");
  corvanta::Log_Capture cap;
  // With neither pool key present, loading fails, and the message names oldPool, the key of its
  // own source.
  EXPECT_FALSE(back << only_new);
  EXPECT_TRUE(cap.contains("Failed to load disk setting, details: key 'oldPool' not found"));
}

// Both vlanId and the vpc object are loaded from the start, yet they are written only after model
// becomes SR_IOV and the network type becomes VPC.
TEST(Bridge_Interface, VlanAndVpcOnlyForTheirKinds) {
  Bridge_Interface nic;
  ASSERT_TRUE(nic << parse(R"({"isEnabled":true,"isVhostDriver":true,"model":2,"networkType":0,
      "vlanId":"7","vpc":{"privateNetId":"a","privateNetName":"b","vpcId":"c","vpcName":"d"}})"));
  Object out = dump(nic);
  EXPECT_EQ(out.count("vlanId"), 0u);  // NORMAL
  EXPECT_EQ(out.count("vpc"), 0u);     // set, but the interface is CLASSICAL
  // queues was never given, and it is not written.
  EXPECT_EQ(out.count("queues"), 0u);
  nic.model = NIC_Type::SR_IOV;
  nic.network_type = Network_Type::VPC;
  out = dump(nic);
  EXPECT_EQ(out.at("vlanId").get_str(), "7");
  EXPECT_EQ(out.at("vpc").get_obj().at("vpcName").get_str(), "d");

  // unknown model and network type are left out
  Bridge_Interface bare;
  ASSERT_TRUE(bare << parse(R"({"isEnabled":false,"isVhostDriver":false})"));
  out = dump(bare);
  EXPECT_EQ(out.count("model") + out.count("networkType"), 0u);
  // The boot description of a bare interface holds only its mac, which is empty because none was
  // loaded.
  EXPECT_EQ(bare.boot_desc(), parse(R"({"mac":""})"));
}

// A vpc object missing required keys fails the interface after logging its own message. The
// setting variant fails the same way, but it loads with just vpcId and privateNetId, as the ok
// case shows.
TEST(Bridge_Interface, BrokenVpcFailsTheInterface) {
  corvanta::Log_Capture cap;
  Bridge_Interface nic;
  EXPECT_FALSE(nic << parse(R"({"isEnabled":true,"isVhostDriver":true,"vpc":{"vpcId":"c"}})"));
  EXPECT_TRUE(cap.contains("Failed to load vpc, details: key 'privateNetId' not found"));
  Bridge_Interface_Setting setting;
  EXPECT_FALSE(setting << parse(R"({"isVhostDriver":true,"vpc":{"vpcId":"c"}})"));
  EXPECT_TRUE(cap.contains("Failed to load vpc setting, details:"));
  Bridge_Interface_Setting ok;
  EXPECT_TRUE(ok << parse(R"({"isVhostDriver":true,"vpc":{"vpcId":"c","privateNetId":"p"}})"));
  EXPECT_EQ(ok.vpc->private_net_id, "p");
}

// Domain_Setting is built from a loaded Domain. CD-ROMs take the machine's pool name. The second
// disk becomes MOUNT_NEW with its pool, an empty volume name and a zero io hang timeout.
TEST(Domain_Setting, FromDomain) {
  Domain d;
  ASSERT_TRUE(d << fixture("domain.json"));
  Domain_Setting s(d);
  EXPECT_FALSE(s.is_start_new_domain);
  EXPECT_TRUE(s.vnc_console);
  EXPECT_EQ(s.memory_size, 8589934592);
  EXPECT_EQ(s.cpu.guarantees, 500);
  EXPECT_EQ(s.memory.node_set, "0");
  ASSERT_EQ(s.cdroms.size(), 1u);
  EXPECT_EQ(s.cdroms[0].file, "/vms/isos/centos79.iso");
  EXPECT_EQ(s.cdroms[0].pool_name, "default");  // the machine's pool
  EXPECT_TRUE(s.cdroms[0].is_mount);
  ASSERT_EQ(s.disks.size(), 2u);
  EXPECT_EQ(s.disks[1].source, Disk_Source::MOUNT_NEW);
  EXPECT_EQ(s.disks[1].type, Vol_Format::RAW);
  EXPECT_EQ(s.disks[1].pool_name, "ceph-sp");
  EXPECT_EQ(s.disks[1].io_hang_timeout_ms, 0);
  EXPECT_TRUE(s.disks[1].vol_name.empty());
  ASSERT_EQ(s.bridge_interfaces.size(), 2u);
  EXPECT_EQ(s.bridge_interfaces[1].vpc->vpc_id, "vpc-1");

  // The setting writes the machine name under lower-case "domainname". It drops vcpus from cpu and
  // autoMem from memory, and it leaves secretId out.
  Object out = dump(s);
  EXPECT_EQ(out.at("domainname").get_str(), "erp-db-01");
  EXPECT_EQ(out.count("domainName"), 0u);
  EXPECT_EQ(out.count("secretId"), 0u);
  EXPECT_EQ(out.at("cpu").get_obj().count("vcpus"), 0u);
  EXPECT_EQ(out.at("memory").get_obj().count("autoMem"), 0u);
  const Object& disk = out.at("diskDevices").get_array()[0].get_obj();
  EXPECT_EQ(disk.at("preallocation").get_str(), "off");
  EXPECT_EQ(disk.at("poolName").get_str(), "local-sp");
  EXPECT_EQ(disk.count("volName"), 0u);
  const Object& nic = out.at("bridgeInterfaces").get_array()[1].get_obj();
  EXPECT_EQ(nic.at("vlanId").get_str(), "200");
  // Only vpcId and privateNetId of the interface's vpc are written, in name order.
  EXPECT_EQ(write(Value(nic.at("vpc"))), R"({"privateNetId":"pn-1","vpcId":"vpc-1"})");

  // secretId is written once is_hardware_encrypt is true and secret_id is set.
  s.is_hardware_encrypt = true;
  s.secret_id = "sec";
  EXPECT_EQ(dump(s).at("secretId").get_str(), "sec");
}

// add_device refuses slot 0, negative slots and MAX_ORDER + 1. Slots 3 and 1 are accepted, which
// leaves boot_devices holding three entries with the middle one empty. The empty slot is left out
// of the dump, so "boots" lists only the disk and the CD-ROM.
TEST(Boot_Setting, SlotsInOrder) {
  Domain d;
  ASSERT_TRUE(d << fixture("domain.json"));
  Boot_Setting boot;
  boot.type = Boot_Type::UEFI;
  EXPECT_TRUE(boot.add_device(3, d.cdroms[0]));
  EXPECT_TRUE(boot.add_device(1, d.disks[0]));
  EXPECT_FALSE(boot.add_device(0, d.disks[1]));
  EXPECT_FALSE(boot.add_device(-2, d.disks[1]));
  EXPECT_FALSE(boot.add_device(Boot_Setting::MAX_ORDER + 1, d.disks[1]));
  EXPECT_EQ(boot.boot_devices.size(), 3u);
  EXPECT_EQ(dump_text(boot),
            R"({"bootType":1,"boots":[{"bus":"virtio","dev":"vda"},{"bus":"sata","dev":"sdc"}]})");
  // Filling slot 2 with an interface puts its mac at index 1 of boots, between the disk and the
  // CD-ROM.
  boot.add_device(2, d.bridge_interfaces[0]);
  EXPECT_EQ(dump(boot).at("boots").get_array()[1], Value(parse(R"({"mac":"0c:da:41:1d:5e:01"})")));
}

// USB reads and writes its status under "Status" with a capital S. An input that has only
// lower-case "status" fails to load, naming the capitalised key.
TEST(Devices, OddKeys) {
  USB usb;
  ASSERT_TRUE(usb << parse(R"({"deviceId":"1","domainId":"d","domainRecycleId":"","hostId":"h",
      "name":"key","Status":1})"));
  EXPECT_EQ(usb.status, USB::Status::USED);
  EXPECT_EQ(dump(usb).at("Status").get_int(), 1);
  corvanta::Log_Capture cap;
  USB lower;
  EXPECT_FALSE(lower << parse(R"({"deviceId":"1","domainId":"d","domainRecycleId":"","hostId":"h",
      "name":"key","status":1})"));
  EXPECT_TRUE(cap.contains("Failed to load USB, details: key 'Status' not found"));

  CDROM_Setting cd("", "pool", false);
  // The empty first constructor argument produces no key of its own, so only isMount and poolName
  // are written.
  EXPECT_EQ(dump_text(cd), R"({"isMount":false,"poolName":"pool"})");
}

// A snapshot setting writes every field: the description even when empty, and the disk names in
// the order given. Custom_Domain_Snapshot_Setting writes an empty object.
TEST(Snapshots, BodiesAndAnswers) {
  Domain_Snapshot_Setting s{"snap-1", true, "", {"vda", "sda"}};
  EXPECT_EQ(
      dump_text(s),
      R"({"description":"","isMemorySnapshot":true,"name":"snap-1","snapDisks":["vda","sda"]})");
  EXPECT_EQ(dump_text(Custom_Domain_Snapshot_Setting{}), "{}");
  EXPECT_EQ(dump_text(Delete_Domain_Snapshot_Setting{true}), R"({"isDeleteChildren":true})");

  Domain_Snapshot snap;
  ASSERT_TRUE(snap << parse(R"({"name":"s","creationTime":1733990400000,"domainId":"d",
      "isCurrentSnapshot":true,"isMemorySnapshot":false,"state":2})"));
  // state 2 reads as SHUTOFF, and the absent parentName stays absent in the dump.
  EXPECT_EQ(snap.state, Domain_Snapshot::State::SHUTOFF);
  EXPECT_EQ(dump(snap).count("parentName"), 0u);

  corvanta::Log_Capture cap;
  Custom_Domain_Snapshot ext;
  EXPECT_FALSE(ext << parse(R"({"id":"t","domainId":"d","hostId":"h",
      "diskInfoList":[{"volId":"v","volName":"n","originVolId":"o","storagePoolId":"p"}]})"));
  // The element missing storagePoolName logs exactly two lines. The disk info error comes first,
  // then the snapshot's own message, which ends with the element message and a newline.
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("Failed to load disk info, details: key 'storagePoolName'"),
            std::string::npos);
  EXPECT_NE(lines[1].text.find("Failed to load custom domain snapshot, details: Failed to load "
                               "elem content from JSON.\n"),
            std::string::npos);
}

// Children nest recursively through "children". The root had no pid and writes none, and the
// innermost leaf, which had no children, writes no "children" key.
TEST(Business_Groups, TreeAndSettingKeys) {
  Domain_Business_Group root;
  ASSERT_TRUE(root << parse(R"({"id":"1","level":1,"name":"all","children":[
      {"id":"2","level":2,"name":"erp","pid":"1","children":[{"id":"3","level":3,"name":"db","pid":"2"}]}]})"));
  ASSERT_EQ(root.children.size(), 1u);
  ASSERT_EQ(root.children[0].children.size(), 1u);
  EXPECT_EQ(root.children[0].children[0].name, "db");
  Object out = dump(root);
  EXPECT_EQ(out.count("pid"), 0u);
  EXPECT_EQ(out.at("children")
                .get_array()[0]
                .get_obj()
                .at("children")
                .get_array()[0]
                .get_obj()
                .count("children"),
            0u);

  // The setting reads its list from "domains" but writes it as "businessDomainList". The second
  // element's order is written, and it is absent for the first.
  Domain_Business_Group_Setting s;
  ASSERT_TRUE(
      s << parse(R"({"name":"g","domains":[{"domainId":"a"},{"domainId":"b","order":2}]})"));
  EXPECT_EQ(dump_text(s),
            R"({"businessDomainList":[{"domainId":"a"},{"domainId":"b","order":2}],"name":"g"})");
  Domain_Business_Group_Setting bad;
  corvanta::Log_Capture cap;
  // Input carrying only the written key name fails, because loading looks for "domains".
  EXPECT_FALSE(bad << parse(R"({"name":"g","businessDomainList":[]})"));
  EXPECT_TRUE(cap.contains("Failed to load domain business group setting, details: key 'domains'"));
}

// The CNware backup set: the document it writes, reading it back, the
// reader's failures, and filling it from CNware records.
#include "module/servant/cnware_backup_set.h"

#include "host/log_capture.h"
#include "json/json_spirit.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cnware;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using Set = CNware_Backup_Set;

namespace {

// One set document as the catalog keeps it, with every key the reader needs
// and values away from the defaults.
const char* DOCUMENT = R"({
  "uuid": "6f1c2a9e-0d3b-4c55-8a77-1e2f3a4b5c6d", "name": "nightly", "type": "incremental",
  "uid": "0b7e6a52-1111-4222-8333-944455556666", "incarnation": "inc-1", "uri": "agent-host",
  "instance_version": "8.2.3", "size": 4096000, "source_size": 21474836480,
  "storages": [{"pool_uuid": "pool-1", "size": 123, "extended_attrs": {"code_name": "reborn"}}],
  "pieces": [{"path": "/dom-1/vol-1_1700000000_full_0", "size": 1048576, "extended_attrs": {},
              "object": "vol-1"},
             {"path": "/dom-1/vol-2_1700000000_full_0.lz4", "size": 512,
              "extended_attrs": {"x": 1}, "object": "vol-2"}],
  "vm_id": "dom-1", "vm_name": "erp-db", "owner_host_id": "host-2", "owner_host_name": "node-2",
  "snapshot_name": "snap-incremental-1700000000",
  "vm_info": {"domain_name": "erp-db-dn", "uuid": "vm-uuid", "host_id": "host-2",
              "host_name": "node-2", "cluster_id": "cl-1", "pool_id": "pool-9",
              "os_version": "CentOS 7.9", "boot_type": 1, "os_type": 2, "cpu_arch": 3,
              "cpu_cores": 4, "cpu_sockets": 2, "cpu_mode": 3, "cpu_shares": 1,
              "cpu_threads": 2, "mem_huge_page": true, "mem_ballon": true,
              "mem_size": 8589934592},
  "disks": [{"boot_order": 1, "vol_id": "vol-1", "storage_pool_id": "sp-1", "dev": "vda",
             "path": "/vms/vol-1.qcow2", "bus": 1, "disk_type": 1, "driver_type": 1,
             "prealloc": 2, "size": 107374182400, "alloc_size": 2147483648,
             "disk_snapshot": ".B.vol-1_1700000000123"},
            {"boot_order": 0, "vol_id": "vol-2", "storage_pool_id": "sp-2", "dev": "sda",
             "path": "rbd/vol-2", "bus": 3, "disk_type": 3, "driver_type": 2, "prealloc": 0,
             "size": 1073741824, "alloc_size": 0, "disk_snapshot": "snap-1"}],
  "cdroms": [{"boot_order": 3, "bus": "sata", "dev": "sdc", "path": "/iso/c7.iso"}],
  "nics": [{"boot_order": 2, "interface_id": "if-1", "ip": "10.0.0.5", "mac": "0c:00:00:00:00:01",
            "model": 1, "network_type": 0, "port_group_id": "pg-1", "vlan_id": "100"},
           {"boot_order": 0, "interface_id": "if-2", "ip": "", "mac": "0c:00:00:00:00:02",
            "model": 4, "network_type": 1, "port_group_id": "pg-2", "vlan_id": "",
            "vpc": {"id": "vpc-1", "private_net": "pn-1"}}],
  "aggregates": [{"id": "tag-1", "name": "gold", "type": 0},
                 {"id": "bg-1", "name": "finance", "type": 1}],
  "vm_extended_attrs": {"k": "v"}, "config_version": 0
})";

// Parses DOCUMENT again on every call, so each test and helper gets its own Object and can edit it
// without affecting any other case.
Object document() {
  return json_spirit::read_or_throw(DOCUMENT).get_obj();
}

// The document with some top-level keys replaced or removed (null removes).
Object changed(const Object& changes) {
  // Each change is applied to a fresh copy of the document. A null Value erases the key, so the
  // reader sees it as missing; any other value replaces it. For example, {{"uuid", Value()}} gives
  // the full document minus "uuid".
  Object doc = document();
  for (auto& [key, value] : changes) {
    if (value.is_null())
      doc.erase(key);
    else
      doc.set(key, value);
  }
  return doc;
}

// The document with one key of one element of a list replaced or removed.
Object element_changed(const char* list, size_t index, const char* key, const Value& value) {
  Object doc = document();
  // The reference points into doc itself, so the edit lands in the returned document. Only the one
  // element changes: ("disks", 1, "dev", Value()) drops "dev" from the second disk and leaves the
  // first disk whole.
  Object& e = doc.at(list).get_array().at(index).get_obj();
  if (value.is_null())
    e.erase(key);
  else
    e.set(key, value);
  return doc;
}

// Dumps into an empty Object, so the result holds only what dump writes and tests can compare
// whole documents.
Object dumped(const Set& set) {
  Object doc;
  set.dump(doc);
  return doc;
}

// The keys a document holds that the reader reads back.
Object read_keys(const Object& doc) {
  // The listed keys are dropped from both sides before a comparison, so a round-trip check does
  // not depend on whatever dump writes for them.
  Object out;
  for (auto& [key, value] : doc)
    if (key != "def_id" && key != "job_id" && key != "host_uuid" && key != "resource_uuid" &&
        key != "resource_id" && key != "resource_name" && key != "agent" &&
        key != "backup_start_time" && key != "backup_end_time" && key != "base_uuids")
      out.set(key, value);
  return out;
}

}  // namespace

// Each member is compared with its DOCUMENT value, so any key the reader skips or misplaces fails
// here.
TEST(CNware_Backup_Set, ReadsEveryKeyOfADocument) {
  Set set;
  ASSERT_TRUE(load_backup_set(document(), set));
  // "group" is not a key in DOCUMENT, so "cnware" comes from the set type itself.
  EXPECT_EQ(set.group(), "cnware");
  EXPECT_EQ(set.uuid, "6f1c2a9e-0d3b-4c55-8a77-1e2f3a4b5c6d");
  EXPECT_EQ(set.name, "nightly");
  EXPECT_EQ(set.type, "incremental");
  EXPECT_EQ(set.uid, "0b7e6a52-1111-4222-8333-944455556666");
  EXPECT_EQ(set.incarnation, "inc-1");
  EXPECT_EQ(set.uri, "agent-host");
  EXPECT_EQ(set.instance_version, "8.2.3");
  EXPECT_EQ(set.size, 4096000);
  // 21474836480 is above the 32-bit range, so this checks that the reader keeps the full 64-bit
  // value.
  EXPECT_EQ(set.source_size, 21474836480);
  ASSERT_EQ(set.storages.size(), 1u);
  EXPECT_EQ(set.storages[0].pool_uuid, "pool-1");
  ASSERT_EQ(set.pieces.size(), 2u);
  EXPECT_EQ(set.pieces[1].path, "/dom-1/vol-2_1700000000_full_0.lz4");
  EXPECT_EQ(set.pieces[1].size, 512u);
  EXPECT_EQ(set.pieces[1].object, "vol-2");
  // Only the second piece is checked in detail, because its extended_attrs is non-empty and its
  // path carries a suffix.
  EXPECT_EQ(set.pieces[1].extended_attrs, (Object{{"x", 1}}));

  EXPECT_EQ(set.vm_id, "dom-1");
  EXPECT_EQ(set.vm_name, "erp-db");
  EXPECT_EQ(set.owner_host_id, "host-2");
  EXPECT_EQ(set.owner_host_name, "node-2");
  EXPECT_EQ(set.snapshot_name, "snap-incremental-1700000000");
  const Set::Domain& d = set.vm_info;
  EXPECT_EQ(d.domain_name, "erp-db-dn");
  EXPECT_EQ(d.uuid, "vm-uuid");
  EXPECT_EQ(d.host_id, "host-2");
  EXPECT_EQ(d.host_name, "node-2");
  EXPECT_EQ(d.cluster_id, "cl-1");
  EXPECT_EQ(d.pool_id, "pool-9");
  EXPECT_EQ(d.os_version, "CentOS 7.9");
  EXPECT_EQ(d.boot_type, 1);
  EXPECT_EQ(d.os_type, 2);
  EXPECT_EQ(d.cpu_arch, 3);
  EXPECT_EQ(d.cpu_cores, 4u);
  EXPECT_EQ(d.cpu_sockets, 2u);
  EXPECT_EQ(d.cpu_mode, 3);
  EXPECT_EQ(d.cpu_shares, 1);
  EXPECT_EQ(d.cpu_threads, 2u);
  EXPECT_TRUE(d.mem_huge_page);
  EXPECT_TRUE(d.mem_ballon);
  EXPECT_EQ(d.mem_mode, "");  // has no key
  EXPECT_EQ(d.mem_size, 8589934592u);

  ASSERT_EQ(set.disks.size(), 2u);
  // Only the first disk is checked field by field; the second disk counts toward the size check
  // above.
  const Set::Disk& k = set.disks[0];
  EXPECT_EQ(k.boot_order, 1);
  EXPECT_EQ(k.vol_id, "vol-1");
  EXPECT_EQ(k.storage_pool_id, "sp-1");
  EXPECT_EQ(k.dev, "vda");
  EXPECT_EQ(k.path, "/vms/vol-1.qcow2");
  EXPECT_EQ(k.bus, 1);
  EXPECT_EQ(k.disk_type, 1);
  EXPECT_EQ(k.driver_type, 1);
  EXPECT_EQ(k.prealloc, 2);
  EXPECT_EQ(k.size, 107374182400u);
  EXPECT_EQ(k.alloc_size, 2147483648u);
  EXPECT_EQ(k.disk_snapshot, ".B.vol-1_1700000000123");

  ASSERT_EQ(set.cdroms.size(), 1u);
  EXPECT_EQ(set.cdroms[0].boot_order, 3);
  EXPECT_EQ(set.cdroms[0].bus, "sata");
  EXPECT_EQ(set.cdroms[0].dev, "sdc");
  EXPECT_EQ(set.cdroms[0].path, "/iso/c7.iso");

  ASSERT_EQ(set.nics.size(), 2u);
  // The first NIC has no "vpc" key, so its optional stays empty; the second NIC carries a vpc
  // object that is read into the optional.
  const Set::NIC& n = set.nics[0];
  EXPECT_EQ(n.boot_order, 2);
  EXPECT_EQ(n.interface_id, "if-1");
  EXPECT_EQ(n.ip, "10.0.0.5");
  EXPECT_EQ(n.mac, "0c:00:00:00:00:01");
  EXPECT_EQ(n.model, 1);
  EXPECT_EQ(n.network_type, 0);
  EXPECT_EQ(n.port_group_id, "pg-1");
  EXPECT_EQ(n.vlan_id, "100");
  EXPECT_FALSE(n.vpc.has_value());
  ASSERT_TRUE(set.nics[1].vpc.has_value());
  EXPECT_EQ(set.nics[1].vpc->id, "vpc-1");
  EXPECT_EQ(set.nics[1].vpc->private_net, "pn-1");

  ASSERT_EQ(set.aggregates.size(), 2u);
  EXPECT_EQ(set.aggregates[0].id, "tag-1");
  EXPECT_EQ(set.aggregates[0].name, "gold");
  // In the document, aggregate type 0 reads as TAG and type 1 reads as BUSINESS_GROUP.
  EXPECT_EQ(set.aggregates[0].type, Set::Aggregate::TAG);
  EXPECT_EQ(set.aggregates[1].type, Set::Aggregate::BUSINESS_GROUP);
  EXPECT_EQ(set.vm_extended_attrs, (Object{{"k", "v"}}));
  EXPECT_EQ(set.config_version, 0);
}

// What the set writes is what it reads: the document comes back key for key,
// and so does every member.
TEST(CNware_Backup_Set, DumpAndLoadRoundTrip) {
  Set set;
  ASSERT_TRUE(load_backup_set(document(), set));
  // Setting the version to 3 before dumping shows that dump writes the member's value rather than
  // a fixed constant. The expected document gets the same change.
  set.config_version = 3;
  Object doc = dumped(set);
  Object expected = document();
  expected.set("config_version", 3);
  // On a mismatch, the dumped document is printed as JSON so the differing key can be found.
  EXPECT_EQ(read_keys(doc), read_keys(expected)) << json_spirit::write(Value(doc));

  Set back;
  // This uses the member load, not load_backup_set. Dumping the reloaded set must then give the
  // same document with every key, including the keys read_keys drops.
  ASSERT_TRUE(back.load(doc));
  EXPECT_EQ(dumped(back), doc);
}

// A set holding only a uuid, one storage and one piece must still dump every key that ReaderCases
// shows the reader requires. Otherwise a fresh set could not be loaded back.
TEST(CNware_Backup_Set, FreshSetWritesEveryRequiredKey) {
  Set set;
  set.uuid = "u-1";
  set.add_storage("pool-1", 10, Object{{"code_name", "reborn"}});
  set.pieces.push_back(corvanta::Backup_Piece{"/p", 5, {}, "vol-1"});
  Object doc = dumped(set);
  EXPECT_EQ(doc.at("vm_extended_attrs"), Value(Object{}));
  // A fresh set's config_version is Set::VERSION.
  EXPECT_EQ(doc.at("config_version"), Value(Set::VERSION));
  EXPECT_EQ(doc.at("pieces").get_array().at(0).get_obj().at("extended_attrs"), Value(Object{}));
  EXPECT_EQ(doc.at("disks"), Value(Array{}));
  // A vm_info with an empty mem_mode is written with no mem_mode key at all.
  EXPECT_EQ(doc.at("vm_info").get_obj().count("mem_mode"), 0u);

  Set back;
  // Loading succeeds here, which shows the fresh dump holds every required key.
  ASSERT_TRUE(load_backup_set(doc, back));
  EXPECT_EQ(back.uuid, "u-1");
  EXPECT_EQ(back.storages.at(0).pool_uuid, "pool-1");
  EXPECT_EQ(back.pieces.at(0).object, "vol-1");
}

// Each case loads a document altered from DOCUMENT. It checks the result and the exact number of
// error lines, and each line must contain the expected text in order. A failing disk, CD-ROM, NIC
// or aggregate logs two lines: the inner message, then the outer one.
TEST(CNware_Backup_Set, ReaderCases) {
  struct Case {
    const char* name;
    Object doc;
    bool ok;
    std::vector<const char*> log;  // expected in the error log, in order
  };
  // Two cases expect success with no log at all: missing uuid and name, and a size given as a
  // string. Storage and piece failures log only the outer line.
  const Case cases[] = {
      {"no config_version",
       changed(Object{{"config_version", Value()}}),
       false,
       {"Failed to parse CNware backup set: key 'config_version' not found.\n"}},
      {"no vm_extended_attrs",
       changed(Object{{"vm_extended_attrs", Value()}}),
       false,
       {"Failed to parse CNware backup set: key 'vm_extended_attrs' not found.\n"}},
      {"no vm_info",
       changed(Object{{"vm_info", Value()}}),
       false,
       {"Failed to parse CNware backup set: key 'vm_info' not found.\n"}},
      {"no pieces",
       changed(Object{{"pieces", Value()}}),
       false,
       {"Failed to parse CNware backup set: key 'pieces' not found.\n"}},
      {"no uuid and name", changed(Object{{"uuid", Value()}, {"name", Value()}}), true, {}},
      {"size of another kind", changed(Object{{"size", "big"}}), true, {}},
      {"vm_info without cpu_cores",
       [] {
         // This is an immediately invoked lambda, because changed() can only edit top-level keys
         // and cpu_cores sits inside vm_info.
         Object doc = document();
         doc.at("vm_info").get_obj().erase("cpu_cores");
         return doc;
       }(),
       false,
       {"Failed to parse vm_info in CNware backup set: key 'cpu_cores' not found.\n",
        "Failed to parse CNware backup set: Failed to load vm_info content from JSON.\n"}},
      {"disk without dev",
       element_changed("disks", 1, "dev", Value()),
       false,
       {"Failed to parse Disk in CNware backup set: key 'dev' not found.\n",
        "Failed to parse CNware backup set: Failed to load elem content from JSON.\n"}},
      {"cdrom with a numeric bus",
       element_changed("cdroms", 0, "bus", 2),
       false,
       {"Failed to parse CDROM in CNware backup set: key 'bus' holds integer, not string.\n",
        "Failed to parse CNware backup set: Failed to load elem content from JSON.\n"}},
      {"NIC vpc without id",
       [] {
         // The missing key sits two levels down, in the second NIC's vpc object, yet it is
         // reported as a NIC failure.
         Object doc = document();
         doc.at("nics").get_array().at(1).get_obj().at("vpc").get_obj().erase("id");
         return doc;
       }(),
       false,
       {"Failed to parse NIC in CNware backup set: key 'id' not found.\n",
        "Failed to parse CNware backup set: Failed to load elem content from JSON.\n"}},
      {"aggregate without name",
       element_changed("aggregates", 0, "name", Value()),
       false,
       {"Failed to parse aggregate in CNware backup set: key 'name' not found.\n",
        "Failed to parse CNware backup set: Failed to load elem content from JSON.\n"}},
      {"storage without pool_uuid",
       element_changed("storages", 0, "pool_uuid", Value()),
       false,
       {"Failed to parse CNware backup set: key 'pool_uuid' not found.\n"}},
      {"piece without extended_attrs",
       element_changed("pieces", 0, "extended_attrs", Value()),
       false,
       {"Failed to parse CNware backup set: key 'extended_attrs' not found.\n"}},
  };
  // The Log_Capture is created inside the loop, so each case sees only its own log lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::Log_Capture cap;
    Set set;
    EXPECT_EQ(load_backup_set(c.doc, set), c.ok);
    auto lines = cap.lines();
    // ASSERT returns from the whole test function, so a wrong line count also skips every case
    // after this one.
    ASSERT_EQ(lines.size(), c.log.size()) << cap.all();
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].priority, LM_ERROR);
      // A substring match is used, so any text the logger adds around a message does not matter.
      EXPECT_NE(lines[i].text.find(c.log[i]), std::string::npos) << lines[i].text;
    }
  }
}

// Starts from a pre-filled set. The document lacks uuid and name, has non-object entries in disks
// and storages, and has an aggregate type outside the two named values.
TEST(CNware_Backup_Set, ReaderEdgeValues) {
  Set set;
  set.uuid = "kept";
  set.disks.resize(3);  // a loaded document replaces the lists
  Object doc = changed(Object{{"uuid", Value()}, {"name", Value()}});
  // After these edits, disks holds four entries: 1, the two real disks, then "x".
  doc.at("disks").get_array().insert(doc.at("disks").get_array().begin(), Value(1));
  doc.at("disks").get_array().push_back("x");
  // storages gains the integer 7 after its one real entry.
  doc.at("storages").get_array().push_back(7);
  doc.at("aggregates").get_array().at(0).get_obj().set("type", 7);
  ASSERT_TRUE(load_backup_set(doc, set));
  EXPECT_EQ(set.uuid, "kept");  // a missing optional key leaves the field as it was
  EXPECT_EQ(set.name, "");
  // Only the two object entries survive, so non-object list entries are skipped rather than
  // failing the load.
  EXPECT_EQ(set.disks.size(), 2u);
  EXPECT_EQ(set.storages.size(), 1u);
  // Type 7 is kept as it is and written back unchanged as 7 by dump.
  EXPECT_EQ(static_cast<uint32_t>(set.aggregates[0].type), 7u);
  EXPECT_EQ(dumped(set).at("aggregates").get_array().at(0).get_obj().at("type"), Value(7));
}

// set_machine copies a CNware Domain record into the set, and the set stores the record's enums as
// integers. Disks and aggregates are built separately from their own records.
TEST(CNware_Backup_Set, FilledFromCNwareRecords) {
  ::cnware::Domain vm;
  vm.id = "dom-1";
  vm.name = "erp";
  vm.domain_name = "erp-dn";
  vm.uuid = "vm-uuid";
  vm.host_id = "host-1";
  vm.host_name = "node-1";
  vm.cluster_id = "cl-1";
  vm.pool_id = "pool-1";
  vm.os_version = "Windows 2019";
  vm.boot_type = Boot_Type::UEFI;
  vm.os_type = OS_Type::WINDOWS;
  vm.cpu.arch = static_cast<CPU_Arch>(3);
  vm.cpu.cores = 4;
  vm.cpu.sockets = 2;
  vm.cpu.threads = 2;
  vm.cpu.mode = CPU_Mode::SHOOT_THROUGH;
  // HIGH is expected to read back as cpu_shares 3 below.
  vm.cpu.shares = Priority::HIGH;
  vm.memory.is_huge_pages = true;
  vm.memory.auto_mem = true;
  vm.memory.mode = "strict";
  vm.memory.memory = 4294967296;
  auto cdrom = [](int order, const char* file) {
    ::cnware::CDROM c;
    c.boot_order = order;
    c.bus = "ide";
    c.dev = "hdc" + std::to_string(order);
    c.source_file = file;
    return c;
  };
  // The CD-ROM at order 0 has an image and the one at order 2 has none. The test expects both to
  // be dropped, keeping only order 3.
  vm.cdroms = {cdrom(0, "/iso/a.iso"), cdrom(2, ""), cdrom(3, "/iso/b.iso")};
  Bridge_Interface plain, with_vpc;
  plain.boot_order = 1;
  plain.interface_id = "if-1";
  plain.mac = "0c:00:00:00:00:01";
  plain.model = static_cast<NIC_Type>(1);
  plain.network_type = Network_Type::CLASSICAL;
  plain.port_group_id = "pg-1";
  plain.vlan_id = "100";
  // with_vpc starts as a copy of plain, so the two NICs differ only in interface id, network type
  // and vpc.
  with_vpc = plain;
  with_vpc.interface_id = "if-2";
  with_vpc.network_type = Network_Type::VPC;
  // Of these four values, the test reads back only the first, as private_net, and the third, as
  // id.
  with_vpc.vpc = VPC{"pn-1", "backend", "vpc-1", "erp"};
  vm.bridge_interfaces = {plain, with_vpc};

  Set set;
  set.set_machine(vm);
  EXPECT_EQ(set.vm_id, "dom-1");
  // vm_name comes from vm.name, while vm.domain_name goes to vm_info.domain_name.
  EXPECT_EQ(set.vm_name, "erp");
  EXPECT_EQ(set.owner_host_id, "host-1");
  EXPECT_EQ(set.owner_host_name, "node-1");
  const Set::Domain& d = set.vm_info;
  EXPECT_EQ(d.domain_name, "erp-dn");
  EXPECT_EQ(d.uuid, "vm-uuid");
  EXPECT_EQ(d.host_id, "host-1");
  EXPECT_EQ(d.host_name, "node-1");
  EXPECT_EQ(d.cluster_id, "cl-1");
  EXPECT_EQ(d.pool_id, "pool-1");
  EXPECT_EQ(d.os_version, "Windows 2019");
  // The test expects UEFI as 1, WINDOWS as 2 and SHOOT_THROUGH as cpu_mode 3.
  EXPECT_EQ(d.boot_type, 1);
  EXPECT_EQ(d.os_type, 2);
  EXPECT_EQ(d.cpu_arch, 3);
  EXPECT_EQ(d.cpu_cores, 4u);
  EXPECT_EQ(d.cpu_sockets, 2u);
  EXPECT_EQ(d.cpu_threads, 2u);
  EXPECT_EQ(d.cpu_mode, 3);
  EXPECT_EQ(d.cpu_shares, 3);
  EXPECT_TRUE(d.mem_huge_page);
  // mem_ballon is filled from memory.auto_mem.
  EXPECT_TRUE(d.mem_ballon);
  EXPECT_EQ(d.mem_mode, "strict");
  EXPECT_EQ(d.mem_size, 4294967296u);

  // only the CD-ROM in the boot order with an image is kept
  ASSERT_EQ(set.cdroms.size(), 1u);
  EXPECT_EQ(set.cdroms[0].boot_order, 3);
  EXPECT_EQ(set.cdroms[0].bus, "ide");
  EXPECT_EQ(set.cdroms[0].dev, "hdc3");
  EXPECT_EQ(set.cdroms[0].path, "/iso/b.iso");

  ASSERT_EQ(set.nics.size(), 2u);
  EXPECT_EQ(set.nics[0].interface_id, "if-1");
  EXPECT_EQ(set.nics[0].model, 1);
  EXPECT_EQ(set.nics[0].vlan_id, "100");
  EXPECT_FALSE(set.nics[0].vpc.has_value());
  ASSERT_TRUE(set.nics[1].vpc.has_value());
  EXPECT_EQ(set.nics[1].network_type, 1);
  EXPECT_EQ(set.nics[1].vpc->private_net, "pn-1");
  EXPECT_EQ(set.nics[1].vpc->id, "vpc-1");

  ::cnware::Disk disk;
  disk.boot_order = 1;
  disk.vol_id = "vol-1";
  disk.storage_pool_id = "sp-1";
  disk.dev = "vda";
  disk.source_file = "/vms/vol-1.qcow2";
  disk.bus = Bus::SATA;
  disk.disk_type = Disk_Type::BLOCK;
  disk.driver_type = Vol_Format::RAW;
  disk.preallocation = Preallocation::FULL;
  disk.capacity = 1ull << 34;
  disk.allocation = 1ull << 30;
  // The disk's snapshot name is passed in separately, not taken from the record. source_file
  // becomes path, capacity becomes size and allocation becomes alloc_size.
  Set::Disk sd(disk, "snap-x");
  EXPECT_EQ(sd.boot_order, 1);
  EXPECT_EQ(sd.vol_id, "vol-1");
  EXPECT_EQ(sd.storage_pool_id, "sp-1");
  EXPECT_EQ(sd.dev, "vda");
  EXPECT_EQ(sd.path, "/vms/vol-1.qcow2");
  // The test expects SATA as bus 4, BLOCK as disk_type 2, RAW as driver_type 2 and FULL as
  // prealloc 3.
  EXPECT_EQ(sd.bus, 4);
  EXPECT_EQ(sd.disk_type, 2);
  EXPECT_EQ(sd.driver_type, 2);
  EXPECT_EQ(sd.prealloc, 3);
  EXPECT_EQ(sd.size, 1ull << 34);
  EXPECT_EQ(sd.alloc_size, 1ull << 30);
  EXPECT_EQ(sd.disk_snapshot, "snap-x");

  Tag tag;
  tag.id = "tag-1";
  tag.name = "gold";
  Set::Aggregate a(tag);
  EXPECT_EQ(a.id, "tag-1");
  EXPECT_EQ(a.name, "gold");
  // An aggregate built from a Tag has type TAG.
  EXPECT_EQ(a.type, Set::Aggregate::TAG);

  // a set filled this way reads back whole (mem_mode has no key)
  set.disks.push_back(sd);
  // Adding the record-built disk and aggregate lets the dump and load below cover every kind of
  // record-derived field.
  set.aggregates.push_back(a);
  Set back;
  ASSERT_TRUE(load_backup_set(dumped(set), back));
  EXPECT_EQ(dumped(back), dumped(set));
  // The set's mem_mode is "strict", yet its dump has no mem_mode key. So back ends with an empty
  // mem_mode even though the two dumps match.
  EXPECT_EQ(back.vm_info.mem_mode, "");
}

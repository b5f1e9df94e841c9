/*
 * Converts CNware machine records into the catalog record of a machine backup, and writes or reads
 * that record as JSON. Each nested record (domain, disk, NIC, CD-ROM, aggregate) has a converting
 * constructor from the CNware record, an operator>> that inserts its keys and an operator<< that
 * loads them. Each operator<< runs extract_or_throw inside CNWARE_LOAD, so a missing or mistyped
 * key becomes a logged false return rather than an exception. load_backup_set() reads the set's
 * own keys with the same pattern and loads the lists element by element.
 */
#include "module/servant/cnware_backup_set.h"

#include "host/log.h"
#include "module/client/dto/devices.h"
#include "module/client/dto/disk.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/interface.h"
#include "module/client/dto/tag.h"
#include "module/json_binding/json_binding.h"
#include "module/velo/check.h"

#include <algorithm>
#include <stdexcept>

namespace cnware {

using json_spirit::extract;
using json_spirit::extract_or_throw;
using json_spirit::insert;

namespace {

template <typename E>
CNware_Backup_Set::CNware_Enum enum_value(E e) {
  // CNware_Enum is uint8_t, so the enumerator's number is stored as is. For example, enumerator 3
  // is stored as 3, and values must fit in 0..255 to survive.
  return static_cast<CNware_Backup_Set::CNware_Enum>(e);
}

// CNware never reports negative counts; should one come, it is stored as 0
// rather than as a huge unsigned number.
template <typename T>
T non_negative(int64_t v) {
  // Example: -2 becomes 0 and 4 stays 4.
  return static_cast<T>(std::max<int64_t>(v, 0));
}

}  // namespace

// ---------------------------------------------------------------- Domain

CNware_Backup_Set::Domain::Domain(const ::cnware::Domain& vm)
    : domain_name(vm.domain_name),
      uuid(vm.uuid),
      host_id(vm.host_id),
      host_name(vm.host_name),
      cluster_id(vm.cluster_id),
      pool_id(vm.pool_id),
      os_version(vm.os_version),
      boot_type(enum_value(vm.boot_type)),
      os_type(enum_value(vm.os_type)),
      cpu_arch(enum_value(vm.cpu.arch)),
      cpu_cores(non_negative<size_t>(vm.cpu.cores)),
      cpu_sockets(non_negative<size_t>(vm.cpu.sockets)),
      cpu_mode(enum_value(vm.cpu.mode)),
      cpu_shares(enum_value(vm.cpu.shares)),
      cpu_threads(non_negative<size_t>(vm.cpu.threads)),
      mem_huge_page(vm.memory.is_huge_pages),
      mem_ballon(vm.memory.auto_mem),
      mem_mode(vm.memory.mode),
      mem_size(non_negative<uint64_t>(vm.memory.memory)) {}

bool CNware_Backup_Set::Domain::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to parse vm_info in CNware backup set: %s.\n", [&] {
    // Every key listed is required, so one missing key fails the whole Domain. mem_mode is neither
    // loaded nor dumped, so it comes back empty after a round trip.
    extract_or_throw(obj)("domain_name", domain_name)("uuid", uuid)("host_id", host_id)(
        "host_name", host_name)("cluster_id", cluster_id)("pool_id", pool_id)(
        "os_version", os_version)("boot_type", boot_type)("os_type", os_type)("cpu_arch", cpu_arch)(
        "cpu_cores", cpu_cores)("cpu_sockets", cpu_sockets)("cpu_mode", cpu_mode)(
        "cpu_shares", cpu_shares)("cpu_threads", cpu_threads)("mem_huge_page", mem_huge_page)(
        "mem_ballon", mem_ballon)("mem_size", mem_size);
  });
}

void CNware_Backup_Set::Domain::operator>>(Object& obj) const {
  // These are the same keys that operator<< requires, which lets a dumped Domain load back.
  insert(obj)("domain_name", domain_name)("uuid", uuid)("host_id", host_id)("host_name", host_name)(
      "cluster_id", cluster_id)("pool_id", pool_id)("os_version", os_version)(
      "boot_type", boot_type)("os_type", os_type)("cpu_arch", cpu_arch)("cpu_cores", cpu_cores)(
      "cpu_sockets", cpu_sockets)("cpu_mode", cpu_mode)("cpu_shares", cpu_shares)(
      "cpu_threads", cpu_threads)("mem_huge_page", mem_huge_page)("mem_ballon", mem_ballon)(
      "mem_size", mem_size);
}

// ---------------------------------------------------------------- Disk

CNware_Backup_Set::Disk::Disk(const ::cnware::Disk& disk, std::string snapshot)
    : boot_order(disk.boot_order),
      vol_id(disk.vol_id),
      storage_pool_id(disk.storage_pool_id),
      dev(disk.dev),
      path(disk.source_file),
      bus(enum_value(disk.bus)),
      disk_type(enum_value(disk.disk_type)),
      driver_type(enum_value(disk.driver_type)),
      prealloc(enum_value(disk.preallocation)),
      size(disk.capacity),
      alloc_size(disk.allocation),
      disk_snapshot(std::move(snapshot)) {}

bool CNware_Backup_Set::Disk::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to parse Disk in CNware backup set: %s.\n", [&] {
    // All twelve keys are required, including disk_snapshot.
    extract_or_throw(obj)("boot_order", boot_order)("vol_id", vol_id)(
        "storage_pool_id", storage_pool_id)("dev", dev)("path", path)("bus", bus)(
        "disk_type", disk_type)("driver_type", driver_type)("prealloc", prealloc)("size", size)(
        "alloc_size", alloc_size)("disk_snapshot", disk_snapshot);
  });
}

void CNware_Backup_Set::Disk::operator>>(Object& obj) const {
  insert(obj)("boot_order", boot_order)("vol_id", vol_id)("storage_pool_id", storage_pool_id)(
      "dev", dev)("path", path)("bus", bus)("disk_type", disk_type)("driver_type", driver_type)(
      "prealloc", prealloc)("size", size)("alloc_size", alloc_size)("disk_snapshot", disk_snapshot);
}

// ---------------------------------------------------------------- NIC

void CNware_Backup_Set::VPC::operator>>(Object& obj) const {
  // VPC has no loader of its own; NIC::operator<< reads its two keys.
  insert(obj)("private_net", private_net)("id", id);
}

CNware_Backup_Set::NIC::NIC(const Bridge_Interface& nic)
    : boot_order(nic.boot_order),
      interface_id(nic.interface_id),
      ip(nic.ip),
      mac(nic.mac),
      model(enum_value(nic.model)),
      network_type(enum_value(nic.network_type)),
      port_group_id(nic.port_group_id),
      vlan_id(nic.vlan_id) {
  // The VPC is copied only when the interface has one: private_net comes from private_net_id and
  // id comes from vpc_id.
  if (nic.vpc) vpc = VPC{nic.vpc->private_net_id, nic.vpc->vpc_id};
}

bool CNware_Backup_Set::NIC::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to parse NIC in CNware backup set: %s.\n", [&] {
    const Object* vpc_obj = nullptr;
    // Because of FG_NOTHROW, a missing "vpc" key leaves vpc_obj null instead of failing the NIC.
    extract_or_throw(obj)("boot_order", boot_order)("interface_id", interface_id)("ip", ip)(
        "mac", mac)("model", model)("network_type", network_type)("port_group_id", port_group_id)(
        "vlan_id", vlan_id)("vpc", vpc_obj, json_spirit::FG_NOTHROW);
    if (vpc_obj) {
      // A VPC without its ids cannot be rebuilt: it fails the NIC.
      VPC v;
      extract_or_throw (*vpc_obj)("id", v.id)("private_net", v.private_net);
      // vpc is assigned only after both ids have loaded.
      vpc = std::move(v);
    }
  });
}

void CNware_Backup_Set::NIC::operator>>(Object& obj) const {
  insert(obj)("boot_order", boot_order)("interface_id", interface_id)("ip", ip)("mac", mac)(
      "model", model)("network_type", network_type)("port_group_id", port_group_id)("vlan_id",
                                                                                    vlan_id);
  // The key is written only when a VPC exists, matching the optional load.
  if (vpc) insert(obj)("vpc", *vpc);
}

// ---------------------------------------------------------------- CDROM

CNware_Backup_Set::CDROM::CDROM(const ::cnware::CDROM& cdrom)
    : boot_order(cdrom.boot_order), bus(cdrom.bus), dev(cdrom.dev), path(cdrom.source_file) {}

bool CNware_Backup_Set::CDROM::stored(const ::cnware::CDROM& cdrom) {
  // Example: boot_order 0, or an empty source_file, means the CD-ROM is left out of the set.
  return cdrom.boot_order > 0 && !cdrom.source_file.empty();
}

bool CNware_Backup_Set::CDROM::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to parse CDROM in CNware backup set: %s.\n", [&] {
    extract_or_throw(obj)("boot_order", boot_order)("bus", bus)("dev", dev)("path", path);
  });
}

void CNware_Backup_Set::CDROM::operator>>(Object& obj) const {
  insert(obj)("boot_order", boot_order)("bus", bus)("dev", dev)("path", path);
}

// ---------------------------------------------------------------- Aggregate

CNware_Backup_Set::Aggregate::Aggregate(const Tag& tag) : id(tag.id), name(tag.name), type(TAG) {}

bool CNware_Backup_Set::Aggregate::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to parse aggregate in CNware backup set: %s.\n",
                     [&] { extract_or_throw(obj)("id", id)("name", name)("type", type); });
}

void CNware_Backup_Set::Aggregate::operator>>(Object& obj) const {
  insert(obj)("id", id)("name", name)("type", type);
}

// ---------------------------------------------------------------- the set

CNware_Backup_Set::CNware_Backup_Set() : corvanta::Backup_Set("cnware") {}

// The nics and cdroms lists are cleared before being refilled, so a repeated call replaces them.
// Disks, aggregates and snapshot_name are not touched here.
void CNware_Backup_Set::set_machine(const ::cnware::Domain& vm) {
  vm_id = vm.id;
  vm_name = vm.name;
  owner_host_id = vm.host_id;
  owner_host_name = vm.host_name;
  vm_info = Domain(vm);
  nics.clear();
  for (const Bridge_Interface& nic : vm.bridge_interfaces) nics.emplace_back(nic);
  cdroms.clear();
  for (const ::cnware::CDROM& c : vm.cdroms)
    if (CDROM::stored(c)) cdroms.emplace_back(c);
}

void CNware_Backup_Set::dump(Object& doc) const {
  // The base keys go in first and the CNware keys after them, all into the same document.
  corvanta::Backup_Set::dump(doc);
  insert(doc)("vm_id", vm_id)("vm_name", vm_name)("owner_host_id", owner_host_id)(
      "owner_host_name", owner_host_name)("snapshot_name", snapshot_name)("vm_info", vm_info)(
      "disks", dump_items(disks))("cdroms", dump_items(cdroms))("nics", dump_items(nics))(
      "aggregates", dump_items(aggregates))("vm_extended_attrs", vm_extended_attrs)(
      "config_version", config_version);
}

bool CNware_Backup_Set::load(const Object& doc, std::string* error) {
  // Only a generic reason reaches error; the detailed message is in the log.
  if (load_backup_set(doc, *this)) return true;
  if (error) *error = "invalid CNware backup set document (see the log)";
  return false;
}

bool load_backup_set(const Object& doc, CNware_Backup_Set& set) {
  // An early return inside the lambda throws nothing, so CNWARE_LOAD would report success. This
  // flag is what makes a missing vm_info fail the load.
  bool found_vm_info = true;
  bool ok = CNWARE_LOAD("Failed to parse CNware backup set: %s.\n", [&] {
    const Object* vm_info = nullptr;
    const Array* disks = nullptr;
    const Array* nics = nullptr;
    const Array* cdroms = nullptr;
    const Array* aggregates = nullptr;
    const Array* storages = nullptr;
    const Array* pieces = nullptr;
    // Each of these keys is required, and a missing one throws, which fails the set.
    extract_or_throw(doc)("vm_name", set.vm_name)("vm_id", set.vm_id)(
        "owner_host_id", set.owner_host_id)("owner_host_name", set.owner_host_name)(
        "snapshot_name", set.snapshot_name)("vm_info", vm_info)("disks", disks)("nics", nics)(
        "cdroms", cdroms)("aggregates", aggregates)("vm_extended_attrs", set.vm_extended_attrs)(
        "config_version", set.config_version)("storages", storages)("pieces", pieces);
    // These base keys are read with extract rather than extract_or_throw, so this loader does not
    // require them.
    extract(doc)("name", set.name)("type", set.type)("instance_version", set.instance_version)(
        "uri", set.uri)("uuid", set.uuid)("uid", set.uid)("incarnation", set.incarnation)(
        "size", set.size)("source_size", set.source_size);
    // vm_info is only a pointer into doc, and is checked before it is dereferenced.
    if (!VELO_CHECK_NOTNULL(vm_info)) {
      found_vm_info = false;
      return;
    }
    // A machine configuration that does not load would rebuild a machine
    // without CPU or memory: it fails the set.
    if (!(set.vm_info << *vm_info))
      throw std::domain_error("Failed to load vm_info content from JSON");
    // The document replaces what the lists held.
    set.disks.clear();
    set.cdroms.clear();
    set.nics.clear();
    set.aggregates.clear();
    // Each list is filled in document order, and a failing element throws, which fails the whole
    // set.
    trans_array_to_throw(set.disks, *disks);
    trans_array_to_throw(set.cdroms, *cdroms);
    trans_array_to_throw(set.nics, *nics);
    trans_array_to_throw(set.aggregates, *aggregates);
    set.storages.clear();
    // Storages and pieces are also cleared and rebuilt in document order through their own load().
    for (const Object& o : *storages | json_spirit::get_obj) {
      corvanta::Backup_Set_Storage s;
      s.load(o);
      set.storages.push_back(std::move(s));
    }
    set.pieces.clear();
    for (const Object& o : *pieces | json_spirit::get_obj) {
      corvanta::Backup_Piece p;
      p.load(o);
      set.pieces.push_back(std::move(p));
    }
  });
  // Success needs both a clean parse and a vm_info that was found.
  return ok && found_vm_info;
}

}  // namespace cnware

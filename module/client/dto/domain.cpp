/*
 * Binds the machine records to CNware's JSON. Loading first extracts the scalars along with raw
 * pointers to the nested objects and arrays, then casts the integer-coded enums, then converts the
 * arrays element by element, and loads cpu and memory last through load_nested. A Domain_Setting
 * can be built from a Domain to recreate it, turning each device into its setting form.
 * Boot_Setting collects Bootable devices by position and writes their descriptors as a boot order.
 */
#include "module/client/dto/domain.h"

namespace cnware {

using namespace json_spirit;

bool Domain::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load domain, details: %s.\n", [&] {
    // Pointers into obj for the nested parts; they are converted only after the scalars and enums
    // are set.
    const Object* cpu_obj = nullptr;
    const Object* memory_obj = nullptr;
    const Array* cdroms_arr = nullptr;
    const Array* disks_arr = nullptr;
    const Array* floppies_arr = nullptr;
    const Array* nics_arr = nullptr;
    const Array* usbs_arr = nullptr;
    const Array* videos_arr = nullptr;
    extract_or_throw(obj)("id", id)("uuid", uuid)("name", name)("domainName", domain_name)(
        "domainRecycleId", domain_recycle_id, FG_NOTHROW)("osVersion", os_version)(
        "remark", remark, FG_NOTHROW)("hostId", host_id)("hostName", host_name)(
        "clusterId", cluster_id, FG_NOTHROW)("clusterName", cluster_name, FG_NOTHROW)(
        "poolId", pool_id)("poolName", pool_name)("diskSize", disk_size, FG_NOTHROW)(
        "autoMigrate", auto_migrate)("isHardwareEncrypt", is_hardware_encrypt)("cpu", cpu_obj)(
        "cpuRate", cpu_rate, FG_NOTHROW)("cpuUsageMhz", cpu_usage_mhz, FG_NOTHROW)(
        "memory", memory_obj)("memoryRate", memory_rate, FG_NOTHROW)(
        "memoryUsage", memory_usage, FG_NOTHROW)("cdromDevices", cdroms_arr)(
        "diskDevices", disks_arr)("floppyDevices", floppies_arr, FG_NOTHROW)(
        "bridgeInterfaces", nics_arr)("usbDevices", usbs_arr, FG_NOTHROW)("videoDevices",
                                                                          videos_arr);
    // These five are read as integers and cast straight to their enums, so they travel as numbers,
    // unlike the named enums of Disk_Simplify.
    boot_type = static_cast<Boot_Type>(object_get_int_or_throw(obj, "bootType"));
    os_type = static_cast<OS_Type>(object_get_int_or_throw(obj, "osType"));
    status = static_cast<VM_Status>(object_get_int_or_throw(obj, "status"));
    clock = static_cast<Clock>(object_get_int_or_throw(obj, "clock"));
    blkiotune = static_cast<Priority>(object_get_int_or_throw(obj, "blkiotune"));
    trans_array_to_throw(cdroms, *cdroms_arr);
    trans_array_to_throw(disks, *disks_arr);
    // floppyDevices and usbDevices carry FG_NOTHROW, so only their pointers are checked; the other
    // arrays are extracted without it.
    if (floppies_arr) trans_array_to_throw(floppies, *floppies_arr);
    trans_array_to_throw(bridge_interfaces, *nics_arr);
    if (usbs_arr) trans_array_to_throw(usbs, *usbs_arr);
    trans_array_to_throw(videos, *videos_arr);
    load_nested(cpu, cpu_obj);
    load_nested(memory, memory_obj);
  });
}

void Domain::operator>>(Object& obj) const {
  // Writes back the keys of the load; clusterId, clusterName, floppyDevices and usbDevices are
  // dropped when empty, while optional scalars such as cpuRate and diskSize are always written.
  insert(obj)("id", id)("uuid", uuid)("name", name)("domainName", domain_name)(
      "domainRecycleId", domain_recycle_id)("bootType", boot_type)("osType", os_type)(
      "osVersion", os_version)("remark", remark)("hostId", host_id)("hostName", host_name)(
      "clusterId", cluster_id | skip_empty)("clusterName", cluster_name | skip_empty)(
      "poolId", pool_id)("poolName", pool_name)("status", status)("diskSize", disk_size)(
      "clock", clock)("blkiotune", blkiotune)("autoMigrate", auto_migrate)(
      "isHardwareEncrypt", is_hardware_encrypt)("cpu", cpu)("cpuRate", cpu_rate)(
      "cpuUsageMhz", cpu_usage_mhz)("memory", memory)("memoryRate", memory_rate)(
      "memoryUsage", memory_usage)("cdromDevices", cdroms)("diskDevices", disks)(
      "floppyDevices", floppies | skip_empty)("bridgeInterfaces", bridge_interfaces)(
      "usbDevices", usbs | skip_empty)("videoDevices", videos);
}

bool Domain_Simplify::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load simplify domain, details: %s.\n", [&] {
    const Array* disks_arr = nullptr;
    const Array* nics_arr = nullptr;
    // The disks arrive under "domainDiskDbRspList", not Domain's "diskDevices", and besides disks
    // and interfaces no cpu, memory or device entries are read.
    extract_or_throw(obj)("id", id)("uuid", uuid)("name", name)("domainName", domain_name)(
        "domainRecycleId", domain_recycle_id, FG_NOTHROW)("osVersion", os_version)(
        "remark", remark, FG_NOTHROW)("hostId", host_id)("hostName", host_name, FG_NOTHROW)(
        "clusterId", cluster_id, FG_NOTHROW)("clusterName", cluster_name, FG_NOTHROW)(
        "poolId", pool_id)("poolName", pool_name, FG_NOTHROW)("diskSize", disk_size, FG_NOTHROW)(
        "autoMigrate", auto_migrate)("isHardwareEncrypt", is_hardware_encrypt)(
        "cpuRate", cpu_rate, FG_NOTHROW)("cpuUsageMhz", cpu_usage_mhz, FG_NOTHROW)(
        "memoryRate", memory_rate, FG_NOTHROW)("memoryUsage", memory_usage, FG_NOTHROW)(
        "domainDiskDbRspList", disks_arr)("bridgeInterfaces", nics_arr);
    // Only osType and status are integer-coded here; bootType, clock and blkiotune are not read
    // for a listing.
    os_type = static_cast<OS_Type>(object_get_int_or_throw(obj, "osType"));
    status = static_cast<VM_Status>(object_get_int_or_throw(obj, "status"));
    trans_array_to_throw(disks, *disks_arr);
    trans_array_to_throw(bridge_interfaces, *nics_arr);
  });
}

void Domain_Simplify::operator>>(Object& obj) const {
  // Unlike Domain's dump, every optional string and both arrays are dropped when empty.
  insert(obj)("id", id)("uuid", uuid)("name", name)("domainName", domain_name)(
      "domainRecycleId", domain_recycle_id | skip_empty)("osType", os_type)(
      "osVersion", os_version)("remark", remark | skip_empty)("hostId", host_id)(
      "hostName", host_name | skip_empty)("clusterId", cluster_id | skip_empty)(
      "clusterName", cluster_name | skip_empty)("poolId", pool_id)(
      "poolName", pool_name | skip_empty)("status", status)("diskSize", disk_size)(
      "autoMigrate", auto_migrate)("isHardwareEncrypt", is_hardware_encrypt)("cpuRate", cpu_rate)(
      "cpuUsageMhz", cpu_usage_mhz)("memoryRate", memory_rate)("memoryUsage", memory_usage)(
      "domainDiskDbRspList", disks | skip_empty)("bridgeInterfaces",
                                                 bridge_interfaces | skip_empty);
}

// Recreates the machine's settings: names, OS, host, clock, priority and flags are copied, the new
// machine is not started, and only the VNC console is on; memory_size comes from the memory
// record's memory member.
Domain_Setting::Domain_Setting(const Domain& domain)
    : name(domain.name),
      domain_name(domain.domain_name),
      os_type(domain.os_type),
      os_version(domain.os_version),
      remark(domain.remark),
      host_id(domain.host_id),
      clock(domain.clock),
      blkiotune(domain.blkiotune),
      is_start_new_domain(false),
      is_hardware_encrypt(domain.is_hardware_encrypt),
      auto_migrate(domain.auto_migrate),
      vnc_console(true),
      spice_console(false),
      cpu(domain.cpu),
      memory(domain.memory),
      memory_size(domain.memory.memory) {
  cdroms.reserve(domain.cdroms.size());
  // Each CD-ROM becomes a mounted setting for its source file, using the machine's pool name, as
  // CDROM holds no pool of its own.
  for (auto& cdrom : domain.cdroms) cdroms.emplace_back(cdrom.source_file, domain.pool_name, true);
  disks.reserve(domain.disks.size());
  // Each disk becomes a MOUNT_NEW Disk_Setting with an empty volume name, so the recreated machine
  // asks for new volumes rather than the old ones.
  for (auto& disk : domain.disks) disks.emplace_back(disk);
  bridge_interfaces.reserve(domain.bridge_interfaces.size());
  for (auto& nic : domain.bridge_interfaces) bridge_interfaces.emplace_back(nic);
}

bool Domain_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load domain setting, details: %s.\n", [&] {
    const Object* cpu_obj = nullptr;
    const Object* memory_obj = nullptr;
    const Array* cdroms_arr = nullptr;
    const Array* disks_arr = nullptr;
    const Array* nics_arr = nullptr;
    // The machine name key here is "domainname" in lower case, unlike Domain's "domainName";
    // cdromDevices and bridgeInterfaces carry FG_NOTHROW and are null-checked below, while
    // diskDevices does not.
    extract_or_throw(obj)("name", name)("domainname", domain_name)("osType", os_type)(
        "osVersion", os_version)("remark", remark)("hostId", host_id)("clock", clock)(
        "blkiotune", blkiotune)("isStartNewDomain", is_start_new_domain)(
        "isHardwareEncrypt", is_hardware_encrypt)("autoMigrate", auto_migrate)(
        "vncConsole", vnc_console)("spiceConsole", spice_console)(
        "secretId", secret_id, FG_NOTHROW)("cpu", cpu_obj)("memory", memory_obj)(
        "memorySize", memory_size)("cdromDevices", cdroms_arr, FG_NOTHROW)(
        "diskDevices", disks_arr)("bridgeInterfaces", nics_arr, FG_NOTHROW);
    if (cdroms_arr) trans_array_to_throw(cdroms, *cdroms_arr);
    trans_array_to_throw(disks, *disks_arr);
    if (nics_arr) trans_array_to_throw(bridge_interfaces, *nics_arr);
    load_nested(cpu, cpu_obj);
    load_nested(memory, memory_obj);
  });
}

void Domain_Setting::operator>>(Object& obj) const {
  // secretId is written only when is_hardware_encrypt is set; empty CD-ROM and interface lists are
  // left out, but diskDevices is always written.
  insert(obj)("name", name)("domainname", domain_name)("osType", os_type)("osVersion", os_version)(
      "remark", remark)("hostId", host_id)("clock", clock)("blkiotune", blkiotune)(
      "isStartNewDomain", is_start_new_domain)("isHardwareEncrypt", is_hardware_encrypt)(
      "autoMigrate", auto_migrate)("vncConsole", vnc_console)("spiceConsole", spice_console)(
      "secretId", secret_id | skip_if(!is_hardware_encrypt))("cpu", cpu)("memory", memory)(
      "memorySize", memory_size)("cdromDevices", cdroms | skip_empty)("diskDevices", disks)(
      "bridgeInterfaces", bridge_interfaces | skip_empty);
}

bool Domain_Existence::operator<<(const Object& obj) {
  // Both keys are extracted without FG_NOTHROW and written back unchanged.
  return CNWARE_LOAD("Failed to load domain existence, details: %s.\n",
                     [&] { extract_or_throw(obj)("domainname", domainname)("name", name); });
}

void Domain_Existence::operator>>(Object& obj) const {
  insert(obj)("domainname", domainname)("name", name);
}

bool Boot_Setting::add_device(int order, const Bootable& device) {
  // Order is 1-based: 0, a negative order or anything above MAX_ORDER returns false and stores
  // nothing.
  if (order < 1 || order > MAX_ORDER) return false;
  // Grows with null slots up to order; for example, add_device(3, disk) on an empty setting gives
  // [null, null, &disk], then add_device(1, cdrom) gives [&cdrom, null, &disk].
  if (boot_devices.size() < static_cast<size_t>(order)) boot_devices.resize(order, nullptr);
  // Stores the device's address, not a copy, so the device must outlive the dump; a second device
  // at the same order replaces the first.
  boot_devices[order - 1] = &device;
  return true;
}

void Boot_Setting::operator>>(Object& obj) const {
  Array boots;
  // Empty slots are skipped, so gaps close up: [&cdrom, null, &disk] yields boots [cdrom
  // descriptor, disk descriptor].
  for (const Bootable* device : boot_devices)
    if (device) boots.push_back(Value(device->boot_desc()));
  insert(obj)("bootType", type)("boots", Value(std::move(boots)));
}

}  // namespace cnware

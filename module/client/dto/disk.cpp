/*
 * Binds the disk records to CNware's JSON and builds their boot-order descriptors. Disk binds its
 * enums directly, while Disk_Simplify reads bus, volume format and disk type as names and converts
 * them once extraction is done; both build the same {"bus", "dev"} descriptor through
 * bus_dev_desc. A Disk_Setting can be made from a Disk to ask for a like volume, and it picks its
 * pool and volume keys by its source.
 */
#include "module/client/dto/disk.h"

namespace cnware {

using namespace json_spirit;

namespace {

Object bus_dev_desc(Bus bus, const std::string& dev) {
  // Converts the bus enum to its name, so the descriptor holds text.
  return Object_Maker()("bus", bus_type_to_name(bus))("dev", dev);
}

// The text under the preferred key, else under the other; raises when neither
// holds a string.
const std::string& str_of_either(const Object& obj, const char* preferred, const char* other) {
  // Example: with {"oldPool": "p1"} and preferred "poolName", the first lookup fails and the
  // second returns "p1".
  if (const std::string* s = object_get_str(obj, preferred)) return *s;
  if (const std::string* s = object_get_str(obj, other)) return *s;
  // Reached only when neither key holds a string, so this lookup of the preferred key is the one
  // that raises; the references returned above point into obj.
  return object_get_str_or_throw(obj, preferred);
}

}  // namespace

bool Disk::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load disk, details: %s.\n", [&] {
    // "preallocation" is read as text and mapped to the enum once extraction is done.
    const std::string* prealloc = nullptr;
    extract_or_throw(obj)("allocation", allocation)("bootOrder", boot_order, FG_NOTHROW)(
        "busType", bus)("cache", cache)("capacity", capacity)("dev", dev)("diskType", disk_type)(
        "driverType", driver_type)("ioHangTimeout", io_hang_timeout_ms, FG_NOTHROW)(
        "isEncrypt", is_encrypt)("maxCapacity", max_capacity)("preallocation", prealloc)(
        "remark", remark, FG_NOTHROW)("shareable", shareable, FG_NOTHROW)(
        "sourceFile", source_file, FG_NOTHROW)("status", status, FG_NOTHROW)(
        "storagePoolId", storage_pool_id, FG_NOTHROW)(
        "storagePoolName", storage_pool_name, FG_NOTHROW)("storagePoolType", storage_pool_type,
                                                          FG_NOTHROW)("volId", vol_id, FG_NOTHROW);
    // An empty name keeps what the member held.
    if (!prealloc->empty()) preallocation = preallocation_name_to_type(*prealloc);
  });
}

void Disk::operator>>(Object& obj) const {
  // ioHangTimeout is omitted when 0 and bootOrder when 0 or below; shareable and status are always
  // written although optional on load.
  insert(obj)("allocation", allocation)("bootOrder", boot_order | skip_if(boot_order <= 0))(
      "busType", bus)("cache", cache)("capacity", capacity)("dev", dev)("diskType", disk_type)(
      "driverType", driver_type)("ioHangTimeout",
                                 io_hang_timeout_ms | skip_if(io_hang_timeout_ms == 0))(
      "isEncrypt", is_encrypt)("maxCapacity", max_capacity)(
      "preallocation", preallocation_type_to_name(preallocation))("remark", remark | skip_empty)(
      "shareable", shareable)("sourceFile", source_file | skip_empty)("status", status)(
      "storagePoolId", storage_pool_id | skip_empty)(
      "storagePoolName", storage_pool_name | skip_empty)("storagePoolType", storage_pool_type)(
      "volId", vol_id | skip_empty);
}

Object Disk::boot_desc() const {
  return bus_dev_desc(bus, dev);
}

bool Disk_Simplify::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load disk simplify, details: %s.\n", [&] {
    const std::string* bus_name = nullptr;
    const std::string* qemu_name = nullptr;
    const std::string* type_name = nullptr;
    extract_or_throw(obj)("bootOrder", boot_order, FG_NOTHROW)("bus", bus_name)("dev", dev)(
        "diskSize", disk_size)("id", id)("isPersistence", is_persistence)("path", path, FG_NOTHROW)(
        "qemuType", qemu_name)("shareable", shareable, FG_NOTHROW)(
        "storagePoolId", storage_pool_id, FG_NOTHROW)("storagePoolType", storage_pool_type,
                                                      FG_NOTHROW)("type", type_name)(
        "virtualSize", virtual_size)("volId", vol_id);
    // The bus, volume format and type arrive as names and are converted here, after all keys are
    // extracted.
    bus = bus_name_to_type(*bus_name);
    qemu_type = vol_format_name_to_type(*qemu_name);
    type = disk_type_name_to_type(*type_name);
  });
}

void Disk_Simplify::operator>>(Object& obj) const {
  // Writes the enums back as names, the reverse of the load; storagePoolId is the only string
  // dropped when empty.
  insert(obj)("bootOrder", boot_order | skip_if(boot_order <= 0))("bus", bus_type_to_name(bus))(
      "dev", dev)("diskSize", disk_size)("id", id)("isPersistence", is_persistence)("path", path)(
      "qemuType", vol_format_type_to_name(qemu_type))("shareable", shareable)(
      "storagePoolId", storage_pool_id | skip_empty)("storagePoolType", storage_pool_type)(
      "type", disk_type_type_to_name(type))("virtualSize", virtual_size)("volId", vol_id);
}

Object Disk_Simplify::boot_desc() const {
  return bus_dev_desc(bus, dev);
}

// Copies the disk's bus, cache, capacity and flags; the disk's driver_type becomes the new
// volume's format, and source is MOUNT_NEW so the setting asks for a new volume rather than
// reusing the disk's.
Disk_Setting::Disk_Setting(const Disk& disk)
    : bus(disk.bus),
      cache(disk.cache),
      capacity(disk.capacity),
      io_hang_timeout_ms(disk.io_hang_timeout_ms),
      is_encrypt(disk.is_encrypt),
      source(Disk_Source::MOUNT_NEW),
      preallocation(disk.preallocation),
      remark(disk.remark),
      shareable(disk.shareable),
      type(disk.driver_type),
      pool_name(disk.storage_pool_name) {}

bool Disk_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load disk setting, details: %s.\n", [&] {
    const std::string* prealloc = nullptr;
    extract_or_throw(obj)("bus", bus)("cache", cache)("capacity", capacity)(
        "ioHangTimeout", io_hang_timeout_ms)("isEncrypt", is_encrypt)("source", source)(
        "preallocation", prealloc)("remark", remark, FG_NOTHROW)("shareable", shareable)("type",
                                                                                         type);
    // Unlike Disk, an empty preallocation name is mapped too rather than skipped.
    preallocation = preallocation_name_to_type(*prealloc);
    // Trace: with MOUNT_OLD, "poolName": "p1" and "oldVol": "v1", pool_name falls back to "p1" and
    // vol_name takes "v1"; with MOUNT_NEW the lookups start at "poolName" and "volName".
    bool old = source == Disk_Source::MOUNT_OLD;
    pool_name = str_of_either(obj, old ? "oldPool" : "poolName", old ? "poolName" : "oldPool");
    vol_name = str_of_either(obj, old ? "oldVol" : "volName", old ? "volName" : "oldVol");
  });
}

void Disk_Setting::operator>>(Object& obj) const {
  insert(obj)("bus", bus)("cache", cache)("capacity", capacity)(
      "ioHangTimeout", io_hang_timeout_ms)("isEncrypt", is_encrypt)("source", source)(
      "preallocation", preallocation_type_to_name(preallocation))("remark", remark | skip_empty)(
      "shareable", shareable)("type", type);
  // MOUNT_OLD writes only oldPool/oldVol and MOUNT_NEW only poolName/volName; a source that is
  // neither writes both pairs, each dropped when empty.
  bool old = source == Disk_Source::MOUNT_OLD;
  bool fresh = source == Disk_Source::MOUNT_NEW;
  if (!fresh) insert(obj)("oldPool", pool_name | skip_empty)("oldVol", vol_name | skip_empty);
  if (!old) insert(obj)("poolName", pool_name | skip_empty)("volName", vol_name | skip_empty);
}

}  // namespace cnware

/*
 * Binds the small device records to CNware's JSON. CDROM and Floppy leave out a boot order of zero
 * or below when written, so a device outside the boot order is dumped without the key. CDROM also
 * supplies the bus/dev pair that names it in a boot order.
 */
#include "module/client/dto/devices.h"

namespace cnware {

using namespace json_spirit;

bool CDROM::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load CDROM, details: %s.\n", [&] {
    extract_or_throw(obj)("bootOrder", boot_order, FG_NOTHROW)("bus", bus)("dev", dev)(
        "sourceFile", source_file, FG_NOTHROW);
  });
}

void CDROM::operator>>(Object& obj) const {
  // A boot order of 0 or -1 is dropped; 2 is written as 2.
  insert(obj)("bootOrder", boot_order | skip_if(boot_order <= 0))("bus", bus)("dev", dev)(
      "sourceFile", source_file | skip_empty);
}

Object CDROM::boot_desc() const {
  return Object_Maker()("bus", bus)("dev", dev);
}

bool CDROM_Setting::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load CDROM setting, details: %s.\n", [&] {
    extract_or_throw(obj)("file", file)("poolName", pool_name)("isMount", is_mount);
  });
}

// file and pool name are dropped when empty, but isMount is always written.
void CDROM_Setting::operator>>(Object& obj) const {
  insert(obj)("file", file | skip_empty)("poolName", pool_name | skip_empty)("isMount", is_mount);
}

bool Floppy::operator<<(const Object& obj) {
  // Loads with extract, where the other device loaders here use extract_or_throw.
  return CNWARE_LOAD("Failed to load floppy, details: %s.\n",
                     [&] { extract(obj)("bootOrder", boot_order)("sourceFile", source_file); });
}

void Floppy::operator>>(Object& obj) const {
  insert(obj)("bootOrder", boot_order | skip_if(boot_order <= 0))("sourceFile",
                                                                  source_file | skip_empty);
}

bool USB::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load USB, details: %s.\n", [&] {
    // Every key is extracted without FG_NOTHROW, and the dump writes all six back.
    extract_or_throw(obj)("deviceId", device_id)("domainId", domain_id)(
        "domainRecycleId", domain_recycle_id)("hostId", host_id)("name", name)("Status", status);
  });
}

void USB::operator>>(Object& obj) const {
  insert(obj)("deviceId", device_id)("domainId", domain_id)("domainRecycleId", domain_recycle_id)(
      "hostId", host_id)("name", name)("Status", status);
}

bool Video::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load video, details: %s.\n",
                     [&] { extract_or_throw(obj)("type", type)("vram", vram, FG_NOTHROW); });
}

void Video::operator>>(Object& obj) const {
  // vram is optional on load but always written.
  insert(obj)("type", type)("vram", vram);
}

}  // namespace cnware

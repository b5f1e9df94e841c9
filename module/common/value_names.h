// CNware's enumerations, the name tables of the few that travel as text, and
// the version and Ceph constants shared by the module.
//
// The numbers are CNware's wire values: never renumber them. Every
// enumeration is scoped (`Bus::VIRTIO`); those that belong to one record are
// declared here as `<Record>_<Name>` and aliased inside the record
// (`Storage_Pool::Type` is `Storage_Pool_Type`). Values read from CNware are
// stored unchecked, so a variable may hold a number with no enumerator.
//
// Tables and constants are immutable after load: safe from any thread.
#pragma once

#include "host/loose_version.h"
#include "json/json_spirit.h"

#include <cstdint>
#include <string_view>

namespace cnware {

enum class NIC_Type : int {
  UNKNOWN = 0,
  HIGH_SPEED = 1,
  NORMAL = 2,
  INTEL_E1000 = 3,
  SR_IOV = 4,
  CADENCE_GEM = 5
};
enum class Network_Type : int { CLASSICAL = 0, VPC = 1, UNKNOWN = 2 };
// A boolean that may be unset (null or absent); note true is 0.
enum class JSON_Bool : int { JS_UNSET = -1, JS_TRUE = 0, JS_FALSE = 1 };
enum class Preallocation : int { UNKNOWN = 0, OFF = 1, FALLOC = 2, FULL = 3 };
enum class Bus : int { UNKNOWN = 0, VIRTIO = 1, IDE = 2, SCSI = 3, SATA = 4, USB = 5, SD = 6 };
enum class Vol_Format : int { UNKNOWN = 0, QCOW2 = 1, RAW = 2, ISO = 3 };
enum class Disk_Type : int { UNKNOWN = 0, FILE = 1, BLOCK = 2, NETWORK = 3 };
enum class Cache : int { DIRECT_SYNC = 1, WRITE_THROUGH = 2, WRITE_BACK = 3, NONE = 4 };
enum class Disk_Source : int { MOUNT_NEW = 1, MOUNT_OLD = 2 };
enum class Boot_Type : int { BIOS = 0, UEFI = 1 };
enum class Priority : int { LOW = 1, MIDDLE = 2, HIGH = 3 };
enum class CPU_Arch : int {
  CPU_32BIT = 1,
  CPU_64BIT = 2,
  AARCH64 = 3,
  MIPS64EL = 4,
  SW_64 = 5,
  LOONGARCH64 = 6
};
enum class CPU_Mode : int { COMPATIBILITY = 1, HOST_MATCH = 2, SHOOT_THROUGH = 3 };
enum class Clock : int { LOCAL = 1, WORLD = 2 };
enum class OS_Type : int { OTHER = 0, LINUX = 1, WINDOWS = 2 };
enum class VM_Status : int { ERROR = 0, RUNNING = 1, CLOSED = 2, SUSPENDED = 3 };
enum class USB_Status : int { UNUSED = 0, USED = 1 };
enum class Video_Type : int { CIRRUS = 1, QXL = 2, VAG = 3, VIRTIO = 4 };
enum class Domain_Snapshot_State : int { UNKNOWN = 0, RUNNING = 1, SHUTOFF = 2, PAUSED = 3 };
enum class Secret_Source : int { UNKNOWN = 0, SYSTEM = 1, CUSTOM = 2 };
enum class Secret_Status : int { ARCHIVED = 0, UNARCHIVED = 1 };
enum class Storage_Pool_Type : int {
  FC = 1,
  ISCSI = 2,
  NFS = 3,
  DISTRIBUTE = 4,
  LOCAL = 5,
  FS = 6
};
enum class Storage_Pool_Storage_Type : int {
  FC_SAN = 0,
  IP_SAN = 1,
  NAS = 2,
  DISTRIBUTE = 3,
  LOCAL = 4,
  NVME = 5
};
enum class Storage_Pool_Use_Type : int { NORMAL = 1, MIRROR = 2, DISASTER_TOLERANCE = 3 };
enum class Storage_Pool_Status : int { CREATING = 1, ACTIVE = 2, INACTIVE = 3 };
enum class Storage_Resource_Join_Type : int {
  SCAN = 1,
  MANNER = 2,
  STORAGE_VIRTUAL = 3,
  SYNC_HOST = 4
};
enum class Storage_Resource_Status : int { OK = 1, UNKNOWN = 2, UNEXPECTED = 3, WARNING = 4 };
enum class Storage_Resource_Store_Type : int {
  FC = 1,
  ISCSI = 2,
  NFS = 3,
  RBD = 4,
  LOCAL = 5,
  ROCE_NVME = 6
};
enum class Storage_Store_Type : int {
  UNKNOWN = 0,
  FC = 1,
  IP_SAN = 2,
  NAS = 3,
  RBD = 4,
  LOCAL = 5,
  ROCE_NVME = 6
};
enum class Storage_Volume_Status : int { UNKNOWN = 0, OK = 1, ERROR = 2 };
enum class Task_Status : int { INITIAL = 0, STARTED = 1, CANCELED = 2, SUCCESS = 3, FAILED = 4 };
enum class User_Type : int { LOCAL = 1, AD_AREA = 2 };
// There is no 3.
enum class Delete_Disk_Type : int {
  UNMOUNT_DISK = 0,
  DELETE_DISK = 1,
  UNMOUNT_CDROM = 2,
  DELETE_AND_WIPE_DISK = 4
};
enum class Delete_Domain_Type : int {
  RECYCLE_VM = 1,
  RECYCLE_VM_AND_VOLUME = 2,
  REMOVE_VM = 3,
  DESTROY_VM = 4
};
enum class Query_Resource_Type : int { FC_SAN = 1, IP_SAN = 2, NFS = 3 };
// Same numbers as Storage_Store_Type for the stores that can be listed by type.
enum class Query_Store_Type : int { ISCSI = 2, NFS = 3, RBD = 4 };

// The tri-state boolean. object_get: a boolean gives JS_TRUE or JS_FALSE, null
// gives JS_UNSET (both return true); an absent key or another kind leaves the
// target unchanged and returns false. object_set writes the boolean, or
// nothing for JS_UNSET.
bool object_get(const json_spirit::Object& obj, std::string_view key, JSON_Bool& target);
void object_set(json_spirit::Object& obj, std::string_view key, JSON_Bool value);

// ---- name tables ----

// One entry of a name table. A table ends with an entry whose name is null
// and whose value is 0; no other entry has an empty name.
template <typename E>
struct Key_Value_Entry {
  const char* name;
  const char* second_name;
  E value;
};

extern const Key_Value_Entry<Preallocation> PREALLOCATION_TABLE[];
extern const Key_Value_Entry<Bus> BUS_TABLE[];
extern const Key_Value_Entry<Vol_Format> VOL_FORMAT_TABLE[];  // ISO has no name
extern const Key_Value_Entry<Disk_Type> DISK_TYPE_TABLE[];
extern const Key_Value_Entry<Storage_Store_Type> STORE_TYPE_TABLE[];

// The first entry whose name equals name exactly (case matters), or the
// terminating entry.
template <typename E>
const Key_Value_Entry<E>& get_key_value_entry(const Key_Value_Entry<E>* table,
                                              std::string_view name) {
  const Key_Value_Entry<E>* e = table;
  while (e->name && name != e->name) ++e;
  return *e;
}
// The first entry whose value equals value, or the terminating entry.
template <typename E>
const Key_Value_Entry<E>& get_key_value_entry(const Key_Value_Entry<E>* table, E value) {
  const Key_Value_Entry<E>* e = table;
  while (e->name && e->value != value) ++e;
  return *e;
}

// Value to name: never null; a value with no name gives "" (no entry has an
// empty name, so "" always means "no name").
const char* preallocation_type_to_name(Preallocation value);
const char* bus_type_to_name(Bus value);
const char* vol_format_type_to_name(Vol_Format value);
const char* disk_type_type_to_name(Disk_Type value);
const char* store_type_type_to_name(Storage_Store_Type value);

// Name to value: 0 for an unknown or empty name.
Preallocation preallocation_name_to_type(std::string_view name);
Bus bus_name_to_type(std::string_view name);
Vol_Format vol_format_name_to_type(std::string_view name);
Disk_Type disk_type_name_to_type(std::string_view name);
Storage_Store_Type store_type_name_to_type(std::string_view name);

// ---- constants ----

// CNware versions the module compares against. From 9.3.0 on a host reports
// its "freeAllocationMemory" in bytes, before in GiB.
extern const corvanta::Loose_Version VERSION_9_2_0;
extern const corvanta::Loose_Version VERSION_9_3_0;

// Ceph RBD data is addressed in blocks of 2^12 bytes.
constexpr int RBD_DATA_BLOCK_POWER = 12;
constexpr uint64_t RBD_DATA_BLOCK_SIZE = uint64_t{1} << RBD_DATA_BLOCK_POWER;

}  // namespace cnware

// CNware's wire numbers for the enumerations the simulator writes, and the
// few name tables ("virtio", "qcow2", ...). The fixture may give either the
// number or the name.
#pragma once

#include "json/json_spirit.h"

#include <string>

namespace cnware_sim {

struct Enum_Entry {
  const char* name;
  int value;
};

extern const Enum_Entry BUS_NAMES[];         // "virtio" 1 ... "sd" 6
extern const Enum_Entry VOL_FORMAT_NAMES[];  // "qcow2" 1, "raw" 2
extern const Enum_Entry PREALLOC_NAMES[];    // "off" 1, "falloc" 2, "full" 3
extern const Enum_Entry DISK_TYPE_NAMES[];   // "file" 1, "block" 2, "network" 3
extern const Enum_Entry POOL_TYPE_NAMES[];   // "FC" 1 ... "FS" 6
extern const Enum_Entry STORE_TYPE_NAMES[];  // "FC" 1, "IP_SAN" 2, "NAS" 3, "RBD" 4 ...
extern const Enum_Entry VM_STATUS_NAMES[];   // "ERROR" 0, "RUNNING" 1, "CLOSED" 2, "SUSPENDED" 3

// Name of a value; "" when the table has none.
std::string enum_name(const Enum_Entry* table, int value);
// A number, or a name looked up exactly; def when neither.
int enum_value(const Enum_Entry* table, const json_spirit::Value* v, int def);

// Storage pool types (Storage_Pool::Type).
constexpr int POOL_FC = 1, POOL_ISCSI = 2, POOL_NFS = 3, POOL_DISTRIBUTE = 4, POOL_LOCAL = 5,
              POOL_FS = 6;
// Store types (Storage_Store::Type) the simulator treats specially.
constexpr int STORE_RBD = 4;
constexpr int VM_RUNNING = 1, VM_CLOSED = 2, VM_SUSPENDED = 3;
constexpr int TASK_INITIAL = 0, TASK_STARTED = 1, TASK_SUCCESS = 3, TASK_FAILED = 4;

// Device name prefix of a disk on a bus: "hd" (ide), "sd" (scsi, sata, usb), "vd".
std::string disk_dev_prefix(int bus);

// Loose version comparison of dotted numbers ("9.2.10" < "9.3.0").
int compare_versions(const std::string& a, const std::string& b);

}  // namespace cnware_sim

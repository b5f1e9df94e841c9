// Alert ids of the module, shared by the job process (executors) and the
// servants. An id packs level (bits 60-63), a flag (bit 44), facility
// (bits 36-43), module (bits 28-35), message type (bits 20-27) and code
// (bits 0-19); the module's alerts use facility 3, module 31, message type 0
// (corvanta::split_alert_id, host/storage/alert.h, takes an id apart).
#pragma once

#include <cstdint>

namespace cnware {

enum Error_ID_Val : uint64_t {
  // Job alerts of the executors.
  AGENT_CNWARE_ERROR_RESOLVE_ENTRY = 0x70000031f0000003ull,     // [entry name, entry type]
  AGENT_CNWARE_ERROR_MOUNT_SLOTS = 0x70000031f0000013ull,       // [name, weight, max slots]
  AGENT_CNWARE_INFO_VM_BACKUP_SUCCESS = 0x30000031f0000010ull,  // [machine name]
  AGENT_CNWARE_ERROR_GET_BACKUP_SET = 0x70000031f0000008ull,    // [backup set uuid]
  // A restore entry needs more mount slots than the agent machine has:
  // [target machine id, weight, max slots]; the same code as for backups.
  AGENT_CNWARE_ERROR_NO_ENOUGH_DISK_SLOT = AGENT_CNWARE_ERROR_MOUNT_SLOTS,
  // Machines not created because one of the same name exists:
  // {"vms": [names]}.
  AGENT_CNWARE_WARNING_SKIP_VM_SAME_NAME = 0x50000031f0000014ull,

  // Servant alerts.
  AGENT_CNWARE_WARNING_CLEAN_RESIDUAL_SNAPSHOT = 0x50000031f0000004ull,
  AGENT_CNWARE_ERROR_CREATE_SNAPSHOT = 0x70000031f0000005ull,
  AGENT_CNWARE_ERROR_DELETE_SNAPSHOT = 0x70000031f0000006ull,
  AGENT_CNWARE_ERROR_STORAGE_NO_SPACE = 0x70000031f0000007ull,
  AGENT_CNWARE_WARNING_START_VM = 0x50000031f000000aull,
  AGENT_CNWARE_WARNING_FULL_NO_BASE = 0x50000031f000000bull,
  AGENT_CNWARE_WARNING_FULL_CONFIG_CHANGE = 0x50000031f000000cull,
  AGENT_CNWARE_WARNING_FULL_DISK_TYPE = 0x50000031f000000dull,
  AGENT_CNWARE_WARNING_FULL_NO_SNAPSHOT = 0x50000031f000000eull,
  AGENT_CNWARE_WARNING_IGNORE_TAGS = 0x50000031f000000full,
  AGENT_CNWARE_ERROR_MIX_DISK_TYPE = 0x70000031f0000011ull,
  AGENT_CNWARE_ERROR_VM_STATUS_INVALID = 0x70000031f0000012ull,
};

}  // namespace cnware

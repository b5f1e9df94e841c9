// Machine records: Domain (one machine in full), Domain_Simplify (one machine
// in a listing), Domain_Setting (the body that creates a machine),
// Domain_Existence (answer of the uniqueness checks) and Boot_Setting (a boot
// order to set). Plain records; not synchronised.
#pragma once

#include "module/client/dto/cpu.h"
#include "module/client/dto/devices.h"
#include "module/client/dto/disk.h"
#include "module/client/dto/interface.h"
#include "module/client/dto/memory.h"
#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

struct Domain {
  std::string id;
  std::string uuid;
  std::string name;
  std::string domain_name;
  std::string domain_recycle_id;
  Boot_Type boot_type = Boot_Type::BIOS;
  OS_Type os_type = OS_Type::OTHER;
  std::string os_version;
  std::string remark;
  std::string host_id;
  std::string host_name;
  std::string cluster_id;
  std::string cluster_name;
  std::string pool_id;
  std::string pool_name;
  VM_Status status = VM_Status::ERROR;
  std::string disk_size;
  Clock clock = Clock::LOCAL;
  Priority blkiotune = Priority::MIDDLE;
  bool auto_migrate = false;
  bool is_hardware_encrypt = false;
  CPU cpu;
  double cpu_rate = 0;
  double cpu_usage_mhz = 0;
  Memory memory;
  double memory_rate = 0;
  uint64_t memory_usage = 0;
  std::vector<CDROM> cdroms;
  std::vector<Disk> disks;
  std::vector<Floppy> floppies;
  std::vector<Bridge_Interface> bridge_interfaces;
  std::vector<USB> usbs;
  std::vector<Video> videos;

  // A "cpu" or "memory" object that fails to load is logged but does not
  // fail the machine.
  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Domain_Simplify {
  std::string id;
  std::string uuid;
  std::string name;
  std::string domain_name;
  std::string domain_recycle_id;
  OS_Type os_type = OS_Type::OTHER;
  std::string os_version;
  std::string remark;
  std::string host_id;
  std::string host_name;
  std::string cluster_id;
  std::string cluster_name;
  std::string pool_id;
  std::string pool_name;
  VM_Status status = VM_Status::ERROR;
  std::string disk_size;
  bool auto_migrate = false;
  bool is_hardware_encrypt = false;
  double cpu_rate = 0;
  double cpu_usage_mhz = 0;
  double memory_rate = 0;
  uint64_t memory_usage = 0;
  std::vector<Disk_Simplify> disks;
  std::vector<Bridge_Interface> bridge_interfaces;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Domain_Setting {
  std::string name;
  std::string domain_name;  // key "domainname", all lower case
  OS_Type os_type = OS_Type::OTHER;
  std::string os_version;
  std::string remark;
  std::string host_id;
  Clock clock = Clock::LOCAL;
  Priority blkiotune = Priority::MIDDLE;
  bool is_start_new_domain = false;
  bool is_hardware_encrypt = false;
  bool auto_migrate = false;
  bool vnc_console = true;
  bool spice_console = false;
  std::string secret_id;  // written only for hardware-encrypted machines
  CPU_Setting cpu;
  Memory_Setting memory;
  int64_t memory_size = 0;
  std::vector<CDROM_Setting> cdroms;
  std::vector<Disk_Setting> disks;
  std::vector<Bridge_Interface_Setting> bridge_interfaces;

  Domain_Setting() = default;
  // The setting that recreates the machine: CPU, memory, CD-ROMs (mounted,
  // from the machine's pool), disks and interfaces in order; floppies, USB
  // and video devices are not carried over. The machine is not started.
  explicit Domain_Setting(const Domain& domain);

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Domain_Existence {
  bool domainname = false;
  bool name = false;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

// A boot order: devices by 1-based order; the devices are owned by the
// caller and must outlive the setting.
struct Boot_Setting {
  // Orders above this are refused (no machine has that many devices).
  static constexpr int MAX_ORDER = 4096;

  Boot_Type type = Boot_Type::BIOS;
  std::vector<const Bootable*> boot_devices;  // slot order - 1; null: empty slot

  // Puts the device in slot order - 1, growing the list with empty slots;
  // false (nothing changes) for an order below 1 or above MAX_ORDER.
  bool add_device(int order, const Bootable& device);
  // {"bootType": type, "boots": [boot_desc() of each filled slot in order]}
  void operator>>(Object& obj) const;
};

}  // namespace cnware

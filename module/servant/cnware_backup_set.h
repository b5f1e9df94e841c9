// CNware_Backup_Set: the catalog record of one machine backup (group
// "cnware"): which machine, its configuration (domain, disks, NICs, boot
// CD-ROMs, tags) and, in the base record, the stored pieces and the pool.
// dump() writes the base keys and then the CNware keys, so a committed
// document carries every key that load_backup_set() requires, including the
// never-filled "vm_extended_attrs", "config_version" and the pieces'
// "extended_attrs". The nested records are built from the CNware records by
// their converting constructors. Plain data; not synchronised.
#pragma once

#include "host/storage/catalog.h"
#include "json/json_spirit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cnware {

struct Bridge_Interface;
struct CDROM;
struct Disk;
struct Domain;
struct Tag;

class CNware_Backup_Set : public corvanta::Backup_Set {
 public:
  enum { VERSION = 0 };
  // Numeric value of a CNware enumeration, stored as read.
  using CNware_Enum = uint8_t;

  // "vm_info": the machine's configuration (mem_mode has no key).
  struct Domain {
    std::string domain_name;
    std::string uuid;
    std::string host_id;
    std::string host_name;
    std::string cluster_id;
    std::string pool_id;
    std::string os_version;
    CNware_Enum boot_type = 0;
    CNware_Enum os_type = 0;
    CNware_Enum cpu_arch = 0;
    size_t cpu_cores = 0;
    size_t cpu_sockets = 0;
    CNware_Enum cpu_mode = 0;
    CNware_Enum cpu_shares = 0;
    size_t cpu_threads = 0;
    bool mem_huge_page = false;
    bool mem_ballon = false;
    std::string mem_mode;
    uint64_t mem_size = 0;

    Domain() = default;
    explicit Domain(const ::cnware::Domain& vm);

    // Every key required.
    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  struct Disk {
    int32_t boot_order = 0;
    std::string vol_id;
    std::string storage_pool_id;
    std::string dev;
    std::string path;
    CNware_Enum bus = 0;
    CNware_Enum disk_type = 0;
    CNware_Enum driver_type = 0;
    CNware_Enum prealloc = 0;
    uint64_t size = 0;
    uint64_t alloc_size = 0;
    std::string disk_snapshot;

    Disk() = default;
    // disk_snapshot: the disk backup's name of the disk's snapshot source.
    Disk(const ::cnware::Disk& disk, std::string disk_snapshot);

    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  struct VPC {
    std::string private_net;
    std::string id;

    void operator>>(json_spirit::Object& obj) const;
  };

  struct NIC {
    int32_t boot_order = 0;
    std::string interface_id;
    std::string ip;
    std::string mac;
    CNware_Enum model = 0;
    CNware_Enum network_type = 0;
    std::string port_group_id;
    std::string vlan_id;
    std::optional<VPC> vpc;

    NIC() = default;
    explicit NIC(const Bridge_Interface& nic);

    // "vpc" optional; when present its "id" and "private_net" are required.
    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  struct CDROM {
    int32_t boot_order = 0;
    std::string bus;
    std::string dev;
    std::string path;

    CDROM() = default;
    explicit CDROM(const ::cnware::CDROM& cdrom);
    // Only CD-ROMs in the boot order with a mounted image are stored.
    static bool stored(const ::cnware::CDROM& cdrom);

    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  struct Aggregate {
    enum Type : uint32_t { TAG = 0, BUSINESS_GROUP = 1 };

    std::string id;
    std::string name;
    Type type = TAG;  // stored as read, 7 stays 7

    Aggregate() = default;
    explicit Aggregate(const Tag& tag);  // a TAG

    bool operator<<(const json_spirit::Object& obj);
    void operator>>(json_spirit::Object& obj) const;
  };

  CNware_Backup_Set();

  std::string vm_id;
  std::string vm_name;
  std::string owner_host_id;
  std::string owner_host_name;
  std::string snapshot_name;
  Domain vm_info;
  std::vector<Disk> disks;
  std::vector<CDROM> cdroms;
  std::vector<NIC> nics;
  std::vector<Aggregate> aggregates;
  json_spirit::Object vm_extended_attrs;
  int32_t config_version = VERSION;

  // From the machine record: vm_id, vm_name, owner_host_id, owner_host_name,
  // vm_info, nics (in order) and the stored CD-ROMs (in order). Disks,
  // snapshot name and aggregates come from the backup itself.
  void set_machine(const ::cnware::Domain& vm);

  void dump(json_spirit::Object& doc) const override;
  // load_backup_set(); error gets a short reason on failure.
  bool load(const json_spirit::Object& doc, std::string* error = nullptr) override;
};

// Reads one catalog document into set. False (logged) when a required key is
// missing or of another kind or a list element does not load; set is then
// partly filled and should be discarded. Never throws.
bool load_backup_set(const json_spirit::Object& doc, CNware_Backup_Set& set);

}  // namespace cnware

// Servant parameters: the "param" object of every per-machine task that a job
// executor hands to the servant task scheduler, and that the servant handler
// loads back. Params holds the shared keys; Backup_Params and Restore_Params
// add their own, all in one flat object. Load (`<<`) never throws, logs its own
// failure and stores values as they come (no clamping: that is the executor's
// business, with Option_Threshold). Dump (`>>`) turns the value into an object
// if it is none and leaves other keys in place. The CNware password, the Ceph
// keys and the access key travel as secure strings and are never logged.
// Plain copyable data; not synchronised.
#pragma once

#include "host/framework/job_names.h"
#include "host/storage/client_io.h"
#include "json/json_spirit.h"
#include "module/common/login_info.h"
#include "module/common/stor_info.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

// Limits of a job option: a value is clamped to [min, max]; def is the value
// used when the job does not set the option. One constant per option, named
// after it (Option_Threshold::PARALLEL_VMS for "parallel_vms").
struct Option_Threshold {
  int64_t max;
  int64_t min;
  int64_t def;

  // max(min(value, max), min): a negative value from a job gives min.
  constexpr int64_t clamp(int64_t value) const { return std::max(std::min(value, max), min); }

  static const Option_Threshold CHANNELS;
  static const Option_Threshold PARALLEL_VMS;
  static const Option_Threshold PARALLEL_VMS_PER_HOST;
  static const Option_Threshold PARALLEL_DISKS_PER_VM;
  static const Option_Threshold PARALLEL_WORKERS_PER_DISK;
  static const Option_Threshold READ_BUFFER_SIZE;
  static const Option_Threshold WRITE_BUFFER_SIZE;
  static const Option_Threshold RETRY_INTERVAL;
  static const Option_Threshold MAX_RECONNECT_SECS;
  static const Option_Threshold RETRIES;
  static const Option_Threshold STORAGE_RESERVED_PERCENT;
};

inline constexpr Option_Threshold Option_Threshold::CHANNELS{64, 1, 2};
inline constexpr Option_Threshold Option_Threshold::PARALLEL_VMS{16, 1, 2};
inline constexpr Option_Threshold Option_Threshold::PARALLEL_VMS_PER_HOST{16, 1, 2};
inline constexpr Option_Threshold Option_Threshold::PARALLEL_DISKS_PER_VM{5, 1, 2};
inline constexpr Option_Threshold Option_Threshold::PARALLEL_WORKERS_PER_DISK{5, 1, 2};
inline constexpr Option_Threshold Option_Threshold::READ_BUFFER_SIZE{8388608, 65536, 8388608};
inline constexpr Option_Threshold Option_Threshold::WRITE_BUFFER_SIZE{8388608, 65536, 8388608};
inline constexpr Option_Threshold Option_Threshold::RETRY_INTERVAL{7200, 0, 600};
inline constexpr Option_Threshold Option_Threshold::MAX_RECONNECT_SECS{3600, 60, 600};
inline constexpr Option_Threshold Option_Threshold::RETRIES{10, 0, 3};
inline constexpr Option_Threshold Option_Threshold::STORAGE_RESERVED_PERCENT{100, 0, 0};

class Params {
 public:
  Params() = default;
  Params(const Params&) = default;
  Params& operator=(const Params&) = default;
  Params(Params&&) = default;
  Params& operator=(Params&&) = default;
  virtual ~Params() = default;

  bool backupd_ssl = false;
  uint16_t backupd_port = 0;
  std::string backupd_host;
  json_spirit::Secure_String access_key;
  uint8_t retries = 3;
  uint16_t retry_interval = 600;
  uint16_t max_reconnect_secs = 600;
  uint16_t parallel_disks_per_vm = 2;
  uint16_t parallel_workers_per_disk = 2;
  uint16_t parallel_vms_per_host = 2;  // executor only: neither dumped nor loaded
  uint16_t parallel_vms = 2;
  uint16_t channels = 2;  // executor only: neither dumped nor loaded
  uint64_t max_avail_mount_disks = 0;
  std::string def_id;
  std::string host_uuid;
  std::string agent_vm_id;
  std::string resource_uuid;
  int64_t job_revision = 0;
  Login_Info login;
  std::vector<Stor_Info> ceph_storages;  // loading appends to what it holds
  corvanta::Client_IO_Base::Options client_io_opts;

  // Every shared key is required; false (logged) otherwise.
  virtual bool operator<<(const json_spirit::Value& value);
  virtual void operator>>(json_spirit::Value& value) const;
};

class Backup_Params : public Params {
 public:
  corvanta::Job_Definition_Subtype backup_type{};  // 1 full, 2 incremental, 3 cumulative
  bool reserve_snapshot = false;
  bool valid_data_backup = false;  // optional when loaded
  uint8_t storage_reserved_percent = 0;
  uint64_t read_buffer_size = 8388608;
  uint64_t storage_reserved_bytes = 0;
  std::string pool_url;
  // {"name", "agent", "instance_version", "pool_uuid"} for the backup set.
  json_spirit::Object catalog;

  bool operator<<(const json_spirit::Value& value) override;
  void operator>>(json_spirit::Value& value) const override;
};

class Restore_Params : public Params {
 public:
  corvanta::Job_Definition_Subtype restore_type{};  // 23 disks, 24 machines
  uint64_t write_buffer_size = 8388608;
  bool reserve_mac = false;
  bool restore_cdroms = false;
  bool restore_tags = false;
  bool start_vm = false;
  bool allow_clear_snapshot = false;
  bool original_restore = false;
  std::string duplicate_vm;
  std::string pool_uuid;

  // All ten keys are required.
  bool operator<<(const json_spirit::Value& value) override;
  void operator>>(json_spirit::Value& value) const override;
};

}  // namespace cnware

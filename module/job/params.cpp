/*
 * Loads and dumps the servant parameters as one flat JSON object. Params reads or writes the
 * shared keys, with the login, the Ceph storage list and the client I/O options as nested values.
 * Backup_Params and Restore_Params call the base first, then handle their own keys on the same
 * object. Each load step runs inside CNWARE_LOAD with its own error message and reports the
 * outcome as a bool.
 */
#include "module/job/params.h"

#include "host/log.h"
#include "module/json_binding/json_binding.h"

namespace cnware {

using json_spirit::FG_NOTHROW;

// Reads every shared key. A missing key, or one of the wrong type, fails the wrapped extraction
// and returns false. The login and I/O options are then built from their sub-objects.
bool Params::operator<<(const Value& value) {
  const Object* login_obj = nullptr;
  const Object* io_obj = nullptr;
  const Array* storages = nullptr;
  // The three pointers are set by the extraction. ok being true means each key was found, which is
  // why the lines below dereference them unchecked.
  bool ok = CNWARE_LOAD("Failed to load CNware params: %s\n", [&] {
    json_spirit::extract_or_throw(value.get_obj())("backupd_ssl", backupd_ssl)(
        "backupd_port", backupd_port)("retry_interval", retry_interval)("retries", retries)(
        "max_reconnect_secs", max_reconnect_secs)("parallel_disks_per_vm", parallel_disks_per_vm)(
        "parallel_workers_per_disk", parallel_workers_per_disk)("parallel_vms", parallel_vms)(
        "max_avail_mount_disks", max_avail_mount_disks)("def_id", def_id)("host_uuid", host_uuid)(
        "job_revision", job_revision)("agent_vm_id", agent_vm_id)("resource_uuid", resource_uuid)(
        "backupd_host", backupd_host)("access_key", access_key)("login", login_obj)(
        "ceph_storages", storages)("client_io_opts", io_obj);
    // Items are appended to what ceph_storages already holds, so loading twice doubles the list. A
    // bad item throws and fails the load.
    trans_array_to_throw(ceph_storages, *storages);
  });
  if (!ok) return false;
  // The sub-objects load only after all plain keys. A failure here leaves the plain members
  // already overwritten.
  if (!(client_io_opts << Value(*io_obj))) {
    VLOG_ERROR("Failed to load CNware params: invalid I/O options.\n");
    return false;
  }
  if (!(login << *login_obj)) {
    VLOG_ERROR("Failed to load CNware params: invalid Login entry.\n");
    return false;
  }
  return true;
}

// Writes the same keys that load reads, so a dumped value loads back. channels and
// parallel_vms_per_host are not written.
void Params::operator>>(Value& value) const {
  Value io;
  client_io_opts >> io;
  Object login_obj;
  login >> login_obj;
  json_spirit::insert(json_spirit::to_object(value))("backupd_ssl", backupd_ssl)(
      "backupd_port", backupd_port)("retry_interval", retry_interval)("retries", retries)(
      "max_reconnect_secs", max_reconnect_secs)("parallel_disks_per_vm", parallel_disks_per_vm)(
      "parallel_workers_per_disk", parallel_workers_per_disk)("parallel_vms", parallel_vms)(
      "max_avail_mount_disks", max_avail_mount_disks)("def_id", def_id)("host_uuid", host_uuid)(
      "job_revision", job_revision)("agent_vm_id", agent_vm_id)("resource_uuid", resource_uuid)(
      "backupd_host", backupd_host)("access_key", access_key)("login", Value(std::move(login_obj)))(
      "ceph_storages", Value(dump_items(ceph_storages)))("client_io_opts", std::move(io));
}

bool Backup_Params::operator<<(const Value& value) {
  // If the shared keys fail, no backup key is read.
  if (!Params::operator<<(value)) return false;
  return CNWARE_LOAD("Failed to load CNware backup params: %s\n", [&] {
    // valid_data_backup is the only optional key: when it is absent, the member keeps its value.
    json_spirit::extract_or_throw(value.get_obj())("backup_type", backup_type)(
        "reserve_snapshot", reserve_snapshot)("valid_data_backup", valid_data_backup, FG_NOTHROW)(
        "storage_reserved_percent", storage_reserved_percent)(
        "storage_reserved_bytes", storage_reserved_bytes)("read_buffer_size", read_buffer_size)(
        "pool_url", pool_url)("catalog", catalog);
  });
}

void Backup_Params::operator>>(Value& value) const {
  // Base keys go in first, then these keys go into the same object.
  Params::operator>>(value);
  json_spirit::insert(json_spirit::to_object(value))("backup_type", backup_type)(
      "reserve_snapshot", reserve_snapshot)("valid_data_backup", valid_data_backup)(
      "storage_reserved_percent", storage_reserved_percent)(
      "storage_reserved_bytes", storage_reserved_bytes)("read_buffer_size", read_buffer_size)(
      "pool_url", pool_url)("catalog", catalog);
}

bool Restore_Params::operator<<(const Value& value) {
  if (!Params::operator<<(value)) return false;
  return CNWARE_LOAD("Failed to load CNware restore params: %s\n", [&] {
    json_spirit::extract_or_throw(value.get_obj())("restore_type", restore_type)(
        "reserve_mac", reserve_mac)("restore_cdroms", restore_cdroms)("restore_tags", restore_tags)(
        "start_vm", start_vm)("allow_clear_snapshot", allow_clear_snapshot)(
        "original_restore", original_restore)("duplicate_vm", duplicate_vm)(
        "write_buffer_size", write_buffer_size)("pool_uuid", pool_uuid);
  });
}

void Restore_Params::operator>>(Value& value) const {
  Params::operator>>(value);
  json_spirit::insert(json_spirit::to_object(value))("restore_type", restore_type)(
      "reserve_mac", reserve_mac)("restore_cdroms", restore_cdroms)("restore_tags", restore_tags)(
      "start_vm", start_vm)("allow_clear_snapshot", allow_clear_snapshot)(
      "original_restore", original_restore)("duplicate_vm", duplicate_vm)(
      "write_buffer_size", write_buffer_size)("pool_uuid", pool_uuid);
}

}  // namespace cnware

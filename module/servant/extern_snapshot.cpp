#include "module/servant/extern_snapshot.h"

#include "host/log.h"
#include "module/client/dto/storage_volume.h"
#include "module/velo/check.h"

#include <algorithm>
#include <regex>

namespace cnware {

Snapshot_Value Extern_Snapshot::create_i(const std::string&,
                                         const std::vector<std::string>& vol_ids) {
  Custom_Domain_Snapshot_Setting setting;
  setting.snap_disks = vol_ids;
  std::string task_id;
  if (!service_.create_custom_domain_snapshot(vm_.id, setting, task_id)) return Snapshot_Value();
  Custom_Domain_Snapshot snapshot;
  if (!service_.query_custom_domain_snapshot(task_id, snapshot)) {
    // The volumes exist but are unknown to us: drop the snapshot with them
    // rather than leave them until the next run's clean-up.
    del(task_id);
    return Snapshot_Value();
  }
  return Snapshot_Value(std::move(snapshot));
}

bool Extern_Snapshot::del(const Snapshot_Value& value) {
  if (!VELO_CHECK_FALSE(!value.is_external())) return false;
  bool ok = true;
  for (const Disk_Info& info : value.get_external().disk_infos) {
    if (!service_.delete_storage_volume(info.vol_id, Delete_Storage_Volume_Setting())) {
      VLOG_ERROR("Failed to delete extern snapshot volume: id %s, name %s.\n", info.vol_id.c_str(),
                 info.vol_name.c_str());
      ok = false;
    }
  }
  return ok;
}

bool Extern_Snapshot::del(const std::string& id) {
  return service_.delete_custom_domain_snapshot(id);
}

std::string Extern_Snapshot::residual_prefix(const std::string& source_file) {
  size_t slash = source_file.rfind('/');
  return ".B." + (slash == std::string::npos ? source_file : source_file.substr(slash + 1));
}

bool Extern_Snapshot::is_residual_name(const std::string& prefix, const std::string& name) {
  // The prefix goes in as a pattern whose "." matches any character; every
  // other special character of a file name is escaped, so that a name such
  // as "disk(1)[a].raw" can neither break the expression nor widen it.
  static const std::string SPECIAL = "\\^$*+?()[]{}|";
  std::string pattern = "^";
  for (char c : prefix) {
    if (SPECIAL.find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  pattern += "(_\\d{13})?$";
  return std::regex_match(name, std::regex(pattern, std::regex::ECMAScript));
}

bool Extern_Snapshot::del_all(const std::vector<std::string>& excludes) {
  for (const Disk& disk : vm_.disks) {
    if (std::find(excludes.begin(), excludes.end(), disk.vol_id) != excludes.end()) continue;
    std::string prefix = residual_prefix(disk.source_file);
    // Without a file name the prefix would be ".B." alone, naming nobody's volumes.
    if (prefix.size() == 3) continue;
    std::vector<Storage_Volume> volumes;
    if (!service_.list_storage_volumes_name_like(disk.storage_pool_id, prefix, volumes)) continue;
    for (const Storage_Volume& volume : volumes) {
      if (!is_residual_name(prefix, volume.name)) {
        VLOG_WARNING("Ignore deleting unmatched residual volume '%s'.\n", volume.name.c_str());
        continue;
      }
      if (!volume.user_list.empty()) {
        VLOG_WARNING("Ignore deleting residual volume '%s' that in use.\n", volume.name.c_str());
        continue;
      }
      if (!service_.delete_storage_volume(volume.id, Delete_Storage_Volume_Setting()))
        VLOG_WARNING("Failed to delete residual volume '%s'.\n", volume.name.c_str());
    }
  }
  return true;
}

std::string Extern_Snapshot::extract_key(const Snapshot_Value& value) {
  if (!VELO_CHECK_FALSE(!value.is_external())) return std::string();
  return value.get_external().id;
}

bool Extern_Snapshot::rollback(const Snapshot_Value&) {
  return false;
}

}  // namespace cnware

#include "module/servant/vol_selector.h"

#include "host/log.h"
#include "module/client/dto/storage_volume.h"
#include "module/velo/check.h"

#include <algorithm>
#include <vector>

namespace cnware {

namespace {

// Creates the volume; its id, or none (logged).
boost::optional<std::string> create_volume(API_Service& service, const std::string& pool_id,
                                           const Storage_Volume_Setting& setting) {
  std::string id;
  if (!service.create_storage_volume(pool_id, setting, id) || id.empty()) {
    VLOG_ERROR("Failed to create new volume %s in pool %s.\n", setting.name.c_str(),
               pool_id.c_str());
    return boost::none;
  }
  VLOG_INFO("Created volume %s (%s) in pool %s.\n", setting.name.c_str(), id.c_str(),
            pool_id.c_str());
  return id;
}

// Whether pool holds a volume named name (false when it cannot be listed).
bool name_taken(API_Service& service, const std::string& pool_id, const std::string& name) {
  std::vector<Storage_Volume> vols;
  if (!service.list_storage_volumes_name_like(pool_id, name, vols)) return false;
  return std::any_of(vols.begin(), vols.end(),
                     [&](const Storage_Volume& v) { return v.name == name; });
}

// Creates a volume named for the source disk and stamp. Two restores of one
// disk that start in the same second (a set restored twice at once) would
// want the same name: a name already taken moves on to the next stamp.
boost::optional<std::string> create_stamped_volume(API_Service& service, const std::string& pool_id,
                                                   const std::string& vol_id, time_t stamp,
                                                   Storage_Volume_Setting setting) {
  const int TRIES = 64;
  for (int i = 0; i < TRIES; ++i) {
    setting.name = Vol_Selector::new_volume_name(vol_id, stamp + i);
    if (name_taken(service, pool_id, setting.name)) continue;
    if (auto id = create_volume(service, pool_id, setting)) return id;
    // Taken between the look and the creation: try the next one.
    if (!name_taken(service, pool_id, setting.name)) return boost::none;
  }
  VLOG_ERROR("Found no free name for a new volume of %s in pool %s.\n", vol_id.c_str(),
             pool_id.c_str());
  return boost::none;
}

}  // namespace

std::string Vol_Selector::new_volume_name(const std::string& vol_id, time_t stamp) {
  return "Corvanta-restore-" + vol_id + "-" +
         std::to_string(static_cast<unsigned long long>(stamp));
}

std::unique_ptr<Vol_Selector> Vol_Selector::make_selector(const Storage_Pool_Cache& pools,
                                                          const CNware_Backup_Set::Disk& src,
                                                          const Restore_Entry& entry,
                                                          bool origin_vm) {
  if (entry.volumes.empty()) {
    if (origin_vm) return std::make_unique<Overwrite>(src);
    return std::make_unique<Source_Create>(src);
  }
  auto it = std::find_if(entry.volumes.begin(), entry.volumes.end(),
                         [&](const Volume_Entry& v) { return v.src_id == src.vol_id; });
  if (it == entry.volumes.end()) return nullptr;
  if (it->tgt) return std::make_unique<Custom_Create>(src, *it);
  if (!origin_vm) return nullptr;
  auto pool = pools.find(src.storage_pool_id);
  if (pool == pools.end()) return nullptr;
  if (pool->second.type == Storage_Pool::Type::DISTRIBUTE) return std::make_unique<Overwrite>(src);
  return std::make_unique<Source_Create>(src);
}

boost::optional<std::string> Overwrite::target_volume(API_Service&, time_t) {
  return src_.vol_id;
}

boost::optional<std::string> Source_Create::target_volume(API_Service& service, time_t stamp) {
  Storage_Volume_Setting setting;
  setting.capacity = src_.size;
  // A record that names no format or preallocation gets CNware's defaults.
  setting.format_type =
      src_.driver_type ? static_cast<Vol_Format>(src_.driver_type) : Vol_Format::QCOW2;
  setting.preallocation =
      src_.prealloc ? static_cast<Preallocation>(src_.prealloc) : Preallocation::OFF;
  setting.remark = remark_;
  return create_stamped_volume(service, src_.storage_pool_id, src_.vol_id, stamp, setting);
}

boost::optional<std::string> Custom_Create::target_volume(API_Service& service, time_t stamp) {
  if (!VELO_CHECK_MSG(entry_.tgt, "entry_.tgt is NULL")) return boost::none;
  const Target_Volume& tgt = *entry_.tgt;
  Storage_Volume_Setting setting;
  setting.capacity = src_.size;
  setting.format_type = tgt.format;
  setting.preallocation = tgt.prealloc;
  setting.remark = remark_;
  if (tgt.volume_name.empty())
    return create_stamped_volume(service, tgt.storage_pool_id, src_.vol_id, stamp, setting);
  setting.name = tgt.volume_name;
  return create_volume(service, tgt.storage_pool_id, setting);
}

}  // namespace cnware

/*
 * Backs up one disk: it finds the snapshot volume the machine snapshot made for the disk, attaches
 * that volume to the agent machine, and reads its whole capacity from the block device. The
 * snapshot visitor must run before mount(), which needs snapshot_vol_. prepare_backup and
 * post_backup wrap each backup in mount() and umount(), and both go through Mount_Helper so that
 * attach and detach calls are serialised under the shared lock file.
 */
#include "module/servant/general_disk_backup.h"

#include "host/log.h"
#include "module/common/value_names.h"
#include "module/servant/client_io_writer.h"
#include "module/servant/file_io.h"
#include "module/servant/vm_backup.h"
#include "module/velo/check.h"

#include <fcntl.h>

namespace cnware {

General_Disk_Backup::General_Disk_Backup(VM_Backup& vm_backup, const Disk& disk)
    : Disk_Backup(vm_backup, disk), helper_("cnware_process.lock", LOCK_RETRY_INTERVAL, 0) {}

General_Disk_Backup::~General_Disk_Backup() = default;

bool General_Disk_Backup::init() {
  helper_.retry_timeout(LOCK_RETRY_TIMEOUT);
  return true;
}

bool General_Disk_Backup::operator()(const Custom_Domain_Snapshot& snapshot) {
  for (const Disk_Info& info : snapshot.disk_infos) {
    // The entry whose origin is this disk's volume id is the snapshot volume to read.
    if (info.origin_vol_id == disk_.vol_id) {
      snapshot_vol_ = info;
      return true;
    }
  }
  VLOG_ERROR("Failed to find mapped snapshot volume of disk %s.\n", disk_.vol_id.c_str());
  return false;
}

std::string General_Disk_Backup::disk_snapshot() const {
  if (!VELO_CHECK_MSG(snapshot_vol_, "snapshot_vol_ is NULL")) return std::string();
  return snapshot_vol_->vol_id;
}

bool General_Disk_Backup::get_changed_blocks(Blocks& blocks) {
  // A disk of 10737418240 bytes yields the single block (0, 10737418240).
  blocks.emplace_back(0, disk_.capacity);
  return true;
}

bool General_Disk_Backup::mount() {
  if (snapshot_vol_ && !mounted_dev_.empty()) {
    VLOG_INFO("Volume '%s' has already been mount on '%s'.\n", snapshot_vol_->vol_name.c_str(),
              mounted_dev_.c_str());
    return true;
  }
  if (!VELO_CHECK_MSG(snapshot_vol_, "snapshot_vol_ is NULL")) return false;
  const std::string& agent = vm_backup_.params().agent_vm_id;
  Disk_Setting setting;
  setting.bus = Bus::VIRTIO;
  setting.cache = Cache::NONE;
  setting.source = Disk_Source::MOUNT_OLD;
  setting.pool_name = snapshot_vol_->storage_pool_name;
  setting.vol_name = snapshot_vol_->vol_name;
  setting.preallocation = Preallocation::OFF;
  API_Service& service = vm_backup_.service();
  // The stop predicate lets a canceled backup give up waiting for the lock.
  bool attached = helper_.act([&] { return service.add_domain_disk(agent, setting); },
                              [this] { return vm_backup_.is_canceled(); });
  if (!attached) {
    VLOG_ERROR("Failed to mount volume '%s' on '%s'.\n", snapshot_vol_->vol_name.c_str(),
               agent.c_str());
    return false;
  }
  std::vector<Disk> disks;
  if (!service.list_domain_disks(agent, disks)) return false;
  const Disk* found = nullptr;
  for (const Disk& d : disks)
    if (d.vol_id == snapshot_vol_->vol_id) found = &d;
  if (!found) {
    VLOG_ERROR("Failed to find volume '%s' on VM '%s'.\n", snapshot_vol_->vol_id.c_str(),
               agent.c_str());
    return false;
  }
  // A bare name such as "vdb" becomes "/dev/vdb", while "/dev/vdb" is kept as is.
  mounted_dev_ = found->dev.compare(0, 5, "/dev/") == 0 ? found->dev : "/dev/" + found->dev;
  VLOG_INFO("Mounted Disk: volume %s, path %s, bus %s.\n", snapshot_vol_->vol_id.c_str(),
            mounted_dev_.c_str(), found->bus == Bus{0} ? "-" : bus_type_to_name(found->bus));
  return !mounted_dev_.empty();
}

bool General_Disk_Backup::umount() {
  if (mounted_dev_.empty()) return true;
  if (!VELO_CHECK_MSG(snapshot_vol_, "snapshot_vol_ is NULL")) return false;
  const std::string& agent = vm_backup_.params().agent_vm_id;
  API_Service& service = vm_backup_.service();
  const std::string vol_id = snapshot_vol_->vol_id;
  // No stop predicate is given, so a detach still waits for the lock when the backup is canceled
  // and the volume is not left attached.
  bool detached = helper_.act(
      [&] { return service.delete_domain_disk(agent, vol_id, Delete_Disk_Type::UNMOUNT_DISK); },
      nullptr);
  if (!detached) {
    VLOG_ERROR("Failed to umount '%s' from VM '%s'.\n", vol_id.c_str(), agent.c_str());
    return false;
  }
  // Cleared only after a successful detach, so a failed umount() can be retried and still sees the
  // volume as attached.
  mounted_dev_.clear();
  return true;
}

Task_Base::Error General_Disk_Backup::backup_chunk_i(Chunk& chunk, corvanta::Client_IO_Ex& io,
                                                     Client_IO_Writer& writer) {
  // Whole aligned extents go straight from the device into the buffer.
  Device_IO device;
  // Each chunk opens its own descriptors, so chunks running in parallel share none; the device
  // closes when this call returns.
  if (!device.open(mounted_dev_, O_RDONLY)) return Task_Base::CODE_FAILED;
  bool ok = writer.write(
      chunk.blocks, [this](uint64_t n) { return vm_backup_.notify_progress(n); },
      [&device](char* buffer, size_t length, uint64_t offset) -> int64_t {
        return device.pread(buffer, length, offset);
      });
  if (ok) return Task_Base::CODE_SUCCESS;
  log_write_failure(chunk, io);
  return Task_Base::CODE_FAILED;
}

}  // namespace cnware

/*
 * Restores onto a volume in an ordinary pool: it attaches the volume to the agent machine, writes
 * the restored data to its block device through per-piece sinks and detaches it afterwards.
 * mount() must succeed before open_sink(), which refuses while no device path is known.
 * Device_Sink forwards writes, zeroing and the final flush to a Device_IO opened write-only.
 */
#include "module/servant/general_disk_restore.h"

#include "host/log.h"
#include "module/common/value_names.h"
#include "module/servant/file_io.h"
#include "module/servant/general_disk_backup.h"
#include "module/servant/vm_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace cnware {

namespace {

// The attached device, written with direct I/O where the buffer, offset
// and length allow it and through the page cache otherwise.
class Device_Sink : public Disk_Restore::Sink {
 public:
  bool open(const std::string& path) { return device_.open(path, O_WRONLY); }

  bool write(const char* data, size_t n, uint64_t offset) override {
    // A partial write is already logged by Device_IO, so anything but the full count is reported
    // as false.
    return device_.pwrite(data, n, offset) == static_cast<ssize_t>(n);
  }

  bool finish() override { return device_.fsync() == 0; }

  // The three-way result passes through unchanged for the caller to act on.
  int zero(uint64_t offset, uint64_t length) override { return device_.zero(offset, length); }

 private:
  Device_IO device_;
};

}  // namespace

General_Disk_Restore::General_Disk_Restore(VM_Restore& vm_restore, const Storage_Volume& volume)
    : Disk_Restore(vm_restore, volume),
      helper_("cnware_process.lock", General_Disk_Backup::LOCK_RETRY_INTERVAL, 0) {}

General_Disk_Restore::~General_Disk_Restore() = default;

bool General_Disk_Restore::mount() {
  // Set on every call because the helper is built with 0, which would wait for the lock forever.
  helper_.retry_timeout(General_Disk_Backup::LOCK_RETRY_TIMEOUT);
  if (!mounted_dev_.empty()) {
    VLOG_INFO("Target Volume '%s' has already umount.\n", target_vol_.id.c_str());
    return true;
  }
  const std::string& agent = vm_restore_.params().agent_vm_id;
  Disk_Setting setting;
  setting.source = Disk_Source::MOUNT_OLD;
  setting.cache = Cache::NONE;
  setting.bus = Bus::VIRTIO;
  setting.vol_name = target_vol_.name;
  setting.pool_name = target_vol_.storage_pool_name;
  setting.preallocation = Preallocation::OFF;
  API_Service& service = vm_restore_.service();
  if (!helper_.act([&] { return service.add_domain_disk(agent, setting); },
                   [this] { return vm_restore_.is_canceled(); })) {
    VLOG_ERROR("Failed to mount volume '%s' on '%s'.\n", target_vol_.name.c_str(), agent.c_str());
    return false;
  }
  std::vector<Disk> disks;
  const Disk* found = nullptr;
  // A failed listing leaves found null and is handled like a missing volume.
  if (service.list_domain_disks(agent, disks))
    for (const Disk& d : disks)
      if (d.vol_id == target_vol_.id) found = &d;
  if (!found) {
    VLOG_ERROR("Failed to find volume '%s' on VM '%s'.\n", target_vol_.id.c_str(), agent.c_str());
    // Attached but not usable: it must not stay on the agent machine.
    mounted_dev_ = "?";
    umount();
    return false;
  }
  mounted_dev_ = found->dev.compare(0, 5, "/dev/") == 0 ? found->dev : "/dev/" + found->dev;
  VLOG_INFO("Mounted Disk: volume %s, path %s, bus %s.\n", target_vol_.id.c_str(),
            mounted_dev_.c_str(), found->bus == Bus{0} ? "-" : bus_type_to_name(found->bus));
  return !mounted_dev_.empty();
}

bool General_Disk_Restore::umount() {
  if (mounted_dev_.empty()) {
    VLOG_INFO("Volume '%s' has already umount.\n", target_vol_.id.c_str());
    return true;
  }
  const std::string& agent = vm_restore_.params().agent_vm_id;
  API_Service& service = vm_restore_.service();
  const std::string vol_id = target_vol_.id;
  if (!helper_.act(
          [&] { return service.delete_domain_disk(agent, vol_id, Delete_Disk_Type::UNMOUNT_DISK); },
          nullptr)) {
    VLOG_ERROR("Failed to umount '%s' from VM '%s'.\n", vol_id.c_str(), agent.c_str());
    return false;
  }
  mounted_dev_.clear();
  return true;
}

std::unique_ptr<Disk_Restore::Sink> General_Disk_Restore::open_sink(unsigned) {
  if (mounted_dev_.empty()) {
    VLOG_ERROR("Volume '%s' is not attached to the agent machine.\n", target_vol_.id.c_str());
    return nullptr;
  }
  // bset_order is not used. Every sink opens the same device through a new descriptor of its own,
  // so pieces can write in parallel.
  auto sink = std::make_unique<Device_Sink>();
  if (!sink->open(mounted_dev_)) return nullptr;
  return sink;
}

}  // namespace cnware

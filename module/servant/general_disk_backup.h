// General_Disk_Backup: a disk in an ordinary storage pool (FC, iSCSI, NFS,
// local, file system). The machine's external snapshot made a snapshot
// volume for the disk; it is attached to the agent machine through CNware
// (under the host-wide process lock), read whole from its block device and
// detached again. Always a full copy of the disk. Chunks read the device
// concurrently through their own descriptors.
#pragma once

#include "module/servant/disk_backup.h"
#include "module/servant/mount_helper.h"

#include <boost/optional.hpp>

#include <string>

namespace cnware {

class General_Disk_Backup : public Disk_Backup {
 public:
  static constexpr unsigned LOCK_RETRY_INTERVAL = 5;
  static constexpr unsigned LOCK_RETRY_TIMEOUT = 3600;

  General_Disk_Backup(VM_Backup& vm_backup, const Disk& disk);
  ~General_Disk_Backup() override;

  bool init() override;
  bool prepare_backup() override { return mount(); }
  bool post_backup() override { return umount(); }
  bool operator()(const Custom_Domain_Snapshot& snapshot) override;
  using Disk_Backup::operator();
  std::string disk_snapshot() const override;

  // Attaches the snapshot volume to the agent machine; true when a device
  // path is known.
  bool mount();
  // Detaches it; true when nothing is attached any more.
  bool umount();
  const std::string& mounted_dev() const { return mounted_dev_; }

 protected:
  Task_Base::Error backup_chunk_i(Chunk& chunk, corvanta::Client_IO_Ex& io,
                                  Client_IO_Writer& writer) override;
  bool get_changed_blocks(Blocks& blocks) override;
  uint64_t block_size() const override { return 512; }

 private:
  boost::optional<Disk_Info> snapshot_vol_;
  std::string mounted_dev_;
  Mount_Helper helper_;
};

}  // namespace cnware

// General_Disk_Restore: a volume in an ordinary storage pool (FC, iSCSI,
// NFS, local, file system). prepare_restore() attaches it to the agent
// machine through CNware under the host-wide process lock and finds its
// block device; each piece writes the device through its own descriptor
// (direct I/O for aligned buffers) and flushes it to stable storage;
// post_restore() detaches the volume again.
#pragma once

#include "module/servant/disk_restore.h"
#include "module/servant/mount_helper.h"

#include <string>

namespace cnware {

class General_Disk_Restore : public Disk_Restore {
 public:
  General_Disk_Restore(VM_Restore& vm_restore, const Storage_Volume& volume);
  ~General_Disk_Restore() override;

  bool prepare_restore() override { return mount(); }
  bool post_restore() override { return umount(); }

  // Attaches the target volume to the agent machine; true when its device
  // path is known.
  bool mount();
  // Detaches it; true when nothing is attached any more.
  bool umount();
  const std::string& mounted_dev() const { return mounted_dev_; }

 protected:
  std::unique_ptr<Sink> open_sink(unsigned bset_order) override;

 private:
  std::string mounted_dev_;
  Mount_Helper helper_;
};

}  // namespace cnware

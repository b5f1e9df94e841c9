// RBD_Disk_Restore: a volume in a distributed (Ceph) pool, written straight
// into its RBD image. Each piece opens its own Ceph client and image. A new
// image reads as zeros, so while the chain's first set is written into one,
// buffers of zeros are left out.
#pragma once

#include "module/servant/ceph_conf.h"
#include "module/servant/disk_restore.h"

#include <string>

namespace cnware {

class RBD_Disk_Restore : public Disk_Restore {
 public:
  RBD_Disk_Restore(VM_Restore& vm_restore, const Storage_Volume& volume)
      : Disk_Restore(vm_restore, volume) {}

  // Finds the Ceph cluster of the volume's pool; false when the pool or its
  // store is unknown.
  bool prepare_restore() override;
  const std::string& target_image_uri() const { return target_image_uri_; }

 protected:
  std::unique_ptr<Sink> open_sink(unsigned bset_order) override;

 private:
  Ceph_Conf ceph_config_;
  std::string target_image_uri_;
};

}  // namespace cnware

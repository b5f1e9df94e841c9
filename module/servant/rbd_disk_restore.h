// RBD_Disk_Restore: a volume in a distributed (Ceph) pool, written straight
// into its RBD image. The first piece to write opens the image with a Ceph
// client of the disk's own; every piece of the disk writes through that one
// handle (at once, from their threads), so the image's exclusive lock stays
// with one client instead of going back and forth between the pieces'.
// post_restore() closes it. A new image reads as zeros, so while the chain's
// first set is written into one, buffers of zeros are left out.
#pragma once

#include "host/ceph/ceph_client.h"
#include "module/servant/ceph_conf.h"
#include "module/servant/disk_restore.h"

#include <memory>
#include <mutex>
#include <string>

namespace cnware {

class RBD_Disk_Restore : public Disk_Restore {
 public:
  RBD_Disk_Restore(VM_Restore& vm_restore, const Storage_Volume& volume)
      : Disk_Restore(vm_restore, volume) {}

  // Finds the Ceph cluster of the volume's pool; false when the pool or its
  // store is unknown.
  bool prepare_restore() override;
  // Closes the image the pieces wrote (flushing it).
  bool post_restore() override;
  const std::string& target_image_uri() const { return target_image_uri_; }

 protected:
  std::unique_ptr<Sink> open_sink(unsigned bset_order) override;

 private:
  // The image, opened by the first caller; null (logged) when it cannot be.
  ceph::Ceph_Image* image();

  Ceph_Conf ceph_config_;
  std::string target_image_uri_;
  std::mutex image_lock_;  // guards client_ and the opening of image_
  std::unique_ptr<ceph::Ceph_Client> client_;
  ceph::Ceph_Image image_;
};

}  // namespace cnware

// RBD_Disk_Backup: a disk in a distributed (Ceph) pool. The machine's
// internal snapshot made an RBD snapshot of the same name on the disk's
// image; the chunks read it straight from the cluster, and an incremental
// backup saves only the extents that changed since the base set's
// snapshot. The disk opens its snapshot once, with a Ceph client of its
// own, when the changed extents are listed or the first chunk reads; every
// chunk of the disk reads through that one handle (at once, from their
// threads), so a disk costs one connection however many chunks it has.
// post_backup() and cleanup() close it, once no chunk runs.
#pragma once

#include "module/servant/ceph_conf.h"
#include "module/servant/ceph_snap_client.h"
#include "module/servant/disk_backup.h"

#include <memory>
#include <mutex>
#include <string>

namespace cnware {

class RBD_Disk_Backup : public Disk_Backup {
 public:
  RBD_Disk_Backup(VM_Backup& vm_backup, const Disk& disk) : Disk_Backup(vm_backup, disk) {}

  bool init() override;
  bool post_backup() override;
  bool cleanup(bool success) override;
  bool operator()(const Domain_Snapshot& snapshot) override;
  using Disk_Backup::operator();
  std::string disk_snapshot() const override { return snapshot_; }
  // "ceph://<source_file>@<snapshot>", empty without a source file.
  std::string snapshot_uri() const;

 protected:
  Task_Base::Error backup_chunk_i(Chunk& chunk, corvanta::Client_IO_Ex& io,
                                  Client_IO_Writer& writer) override;
  bool get_changed_blocks(Blocks& blocks) override;
  uint64_t block_size() const override { return 4096; }

 private:
  // The disk's snapshot, opened by the first caller; null when it cannot
  // be (logged once: the disk then fails, and later callers are not kept
  // waiting for another connection time-out).
  Ceph_Snap_Client* snap_client();
  void close_snap_client();

  Ceph_Conf config_;
  std::string snapshot_;
  std::mutex snap_lock_;  // guards the opening and closing of snap_
  std::unique_ptr<Ceph_Snap_Client> snap_;
  bool snap_failed_ = false;
};

}  // namespace cnware

// RBD_Disk_Backup: a disk in a distributed (Ceph) pool. The machine's
// internal snapshot made an RBD snapshot of the same name on the disk's
// image; the chunks read it straight from the cluster, and an incremental
// backup saves only the extents that changed since the base set's
// snapshot. Each chunk opens its own Ceph connection.
#pragma once

#include "module/servant/ceph_conf.h"
#include "module/servant/disk_backup.h"

#include <string>

namespace cnware {

class RBD_Disk_Backup : public Disk_Backup {
 public:
  RBD_Disk_Backup(VM_Backup& vm_backup, const Disk& disk) : Disk_Backup(vm_backup, disk) {}

  bool init() override;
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
  Ceph_Conf config_;
  std::string snapshot_;
};

}  // namespace cnware

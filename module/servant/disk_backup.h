// Disk_Backup: one disk of a machine backup. It picks the disk's strategy
// (a snapshot volume attached to the agent machine, or the RBD snapshot read
// from Ceph), takes the machine snapshot, asks the strategy which extents
// to save, cuts them into chunks and writes one chunk as one block image
// object in the backup storage pool.
//
// The machine backup drives it from its own thread (make, init,
// apply_snapshot, prepare_backup, partition_to_chunks, post_backup,
// cleanup); backup() runs on worker threads, several chunks of one disk at
// once: each chunk has its own storage connection and writes only its own
// slot of the piece list.
#pragma once

#include "host/storage/client_io.h"
#include "module/client/dto/disk.h"
#include "module/client/dto/snapshot.h"
#include "module/models/task/task_base.h"
#include "module/servant/snapshot_value.h"
#include "module/velo/block.h"

#include <boost/variant/static_visitor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cnware {

class VM_Backup;
class Client_IO_Writer;

class Disk_Backup : public boost::static_visitor<bool> {
 public:
  // One object of the backup: some extents of one disk.
  struct Chunk {
    Chunk(Disk_Backup& disk, Blocks b, std::string path, uint64_t total, unsigned i)
        : disk_backup(disk),
          blocks(std::move(b)),
          remote_path(std::move(path)),
          total_bytes(total),
          index(i) {}
    Disk_Backup& disk_backup;
    Blocks blocks;
    std::string remote_path;
    uint64_t total_bytes = 0;
    std::atomic<uint64_t> storage_bytes{0};
    bool last_success = false;
    unsigned index = 0;

    // "<vol_id>-<index>"
    std::string name() const;
    // The disk's vol_id: chunks of one disk share an owner.
    const std::string& owner() const;
  };
  using Chunk_var = std::shared_ptr<Chunk>;
  using Chunks = std::vector<Chunk_var>;
  using Pieces = std::vector<std::string>;

  // The strategy for the disk's storage pool type; null (logged) for a type
  // without one.
  static std::unique_ptr<Disk_Backup> make(VM_Backup& vm_backup, const Disk& disk);

  Disk_Backup(VM_Backup& vm_backup, const Disk& disk) : vm_backup_(vm_backup), disk_(disk) {}
  virtual ~Disk_Backup() = default;
  Disk_Backup(const Disk_Backup&) = delete;
  Disk_Backup& operator=(const Disk_Backup&) = delete;

  virtual bool init() { return true; }
  virtual bool prepare_backup() { return true; }
  virtual bool post_backup() { return true; }
  virtual bool cleanup(bool /*success*/) { return true; }
  virtual bool operator()(const Custom_Domain_Snapshot&) { return false; }
  virtual bool operator()(const Domain_Snapshot&) { return false; }
  bool operator()(const Snapshot_Null&) { return false; }
  // The name of the disk's snapshot source, recorded in the catalog.
  virtual std::string disk_snapshot() const = 0;

  // Hands the machine snapshot to the strategy.
  bool apply_snapshot(const Snapshot_Value& value);
  // Cuts the extents to save into chunks (at least one, possibly empty).
  bool partition_to_chunks(Chunks& chunks);
  // The worker step of one chunk.
  Task_Base::Error backup(Chunk& chunk);

  Pieces pieces() const;
  const Disk& disk() const { return disk_; }
  VM_Backup& vm_backup() { return vm_backup_; }
  unsigned total_chunks() const { return total_chunks_; }

 protected:
  // Copies the chunk's extents through the writer.
  virtual Task_Base::Error backup_chunk_i(Chunk& chunk, corvanta::Client_IO_Ex& io,
                                          Client_IO_Writer& writer) = 0;
  // The extents this backup saves, in disk order.
  virtual bool get_changed_blocks(Blocks& blocks) = 0;
  // The image's data block size.
  virtual uint64_t block_size() const = 0;
  virtual unsigned parallelism_per_disk() const;

  bool open_client_io(corvanta::Client_IO_Ex& io, const std::string& path);
  // Logs a failed write of the chunk unless the job was cancelled.
  void log_write_failure(const Chunk& chunk, const corvanta::Client_IO_Ex& io);

  VM_Backup& vm_backup_;
  Disk disk_;

 private:
  Task_Base::Error backup_chunk(Chunk& chunk);

  Pieces remote_pieces_;
  unsigned total_chunks_ = 0;
  std::mutex chunks_lock_;
  unsigned succeed_chunks_ = 0;
};

}  // namespace cnware

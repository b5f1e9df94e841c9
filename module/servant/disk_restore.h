// Disk_Restore: one backed-up disk written back into one CNware volume. It
// collects the disk's pieces (stored block images) from the chain of backup
// sets and writes one piece at a time per call of restore_piece(): the image
// is read and verified record by record (a damaged or truncated object fails
// with its path and offset before any of its bytes reach the volume), its
// extents are gathered into whole aligned buffers of the job's write buffer
// size and each buffer goes to the volume in one write, made by a thread of
// the piece while it fills its second buffer. Holes are zeroed by the
// volume itself where it can (Sink::zero: the device or its file system, or
// Ceph) without being sent the zeros, and written as zeros elsewhere.
// After the chain's first set, what that set did not cover is zeroed too,
// so a disk overwritten in place keeps nothing of its old data.
//
// Two strategies reach the volume: General_Disk_Restore attaches it to the
// agent machine and writes its block device, RBD_Disk_Restore writes the RBD
// image in Ceph. The machine restore drives a disk restore from its own
// thread (make, set_source_disk, collect_pieces, prepare_restore,
// zero_uncovered, post_restore); restore_piece() runs on worker threads,
// several pieces of one disk at once, each on its own storage connection and
// its own device handle (an RBD image is shared by the disk's pieces).
#pragma once

#include "host/storage/client_io.h"
#include "module/client/dto/storage_volume.h"
#include "module/servant/cnware_backup_set.h"
#include "module/velo/block.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cnware {

class VM_Restore;

class Disk_Restore {
 public:
  // One stored object to write: an image of some extents of the disk.
  struct Piece {
    Piece(Disk_Restore& d, std::string pool, std::string path, uint64_t size, unsigned order)
        : disk_restore(d),
          pool_uuid(std::move(pool)),
          remote_path(std::move(path)),
          src_size(size),
          bset_order(order) {}
    Disk_Restore& disk_restore;
    std::string pool_uuid;
    std::string remote_path;
    uint64_t src_size = 0;
    unsigned index = 0;
    unsigned bset_order = 0;
    bool last_success = false;
  };
  using Piece_var = std::shared_ptr<Piece>;
  using Pieces = std::vector<Piece_var>;

  // Where the bytes of one piece go: whole buffers at disk offsets.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Writes n bytes at offset; false (logged) on failure.
    virtual bool write(const char* data, size_t n, uint64_t offset) = 0;
    // Makes what was written durable; false (logged) on failure.
    virtual bool finish() = 0;
    // Zeroes length bytes at offset where the volume does that by itself,
    // without being sent the zeros: 1 when done, 0 when it cannot (the
    // zeros are then written), -1 on failure (logged). Called on the
    // piece's own thread, beside write()s of other ranges.
    virtual int zero(uint64_t offset, uint64_t length) {
      (void)offset;
      (void)length;
      return 0;
    }
    // Writes of one piece the volume is best given at once (write() is then
    // called from that many threads, with disjoint ranges).
    virtual int writers() const { return 1; }
    // The size of the buffers written at once, given the restore's write
    // buffer size: that size unless the volume does better with smaller
    // writes in flight.
    virtual size_t buffer_size(size_t asked) const { return asked; }
  };

  // The strategy for the volume's storage pool: RBD for a DISTRIBUTE pool,
  // the attached block device otherwise; null when the pool is not in the
  // servant's pool cache.
  static std::unique_ptr<Disk_Restore> make(VM_Restore& vm_restore, const Storage_Volume& volume);

  Disk_Restore(VM_Restore& vm_restore, const Storage_Volume& volume);
  virtual ~Disk_Restore();
  Disk_Restore(const Disk_Restore&) = delete;
  Disk_Restore& operator=(const Disk_Restore&) = delete;

  // Reaches the volume before any piece is written (attach, Ceph settings).
  virtual bool prepare_restore() { return true; }
  // Releases it again; runs after the last piece, also after a failure.
  virtual bool post_restore() { return true; }

  // The source disk; the restore overwrites in place when the target is the
  // disk's own volume.
  void set_source_disk(const CNware_Backup_Set::Disk& disk);
  // The target volume was made by this restore (it reads as zeros).
  void set_new_volume(bool fresh) { new_volume_ = fresh; }
  // The disk's pieces: of the last set only, or of every set in chain order
  // (empty pieces left out), in catalog order within a set.
  bool collect_pieces(const std::vector<CNware_Backup_Set>& sets, Pieces& pieces,
                      bool last_set_only);
  // Writes one piece; thread-safe for different pieces.
  bool restore_piece(const Piece& piece);
  // Zeroes every part of the disk that the chain's first set did not write.
  bool zero_uncovered();

  const Storage_Volume& target_volume() const { return target_vol_; }
  Storage_Volume& target_volume() { return target_vol_; }
  const CNware_Backup_Set::Disk& src_disk() const { return src_disk_; }
  bool is_overwrite() const { return overwrite_; }
  bool is_new_volume() const { return new_volume_; }
  bool is_completed() const { return pending_piece_count_.load() == 0; }
  // True once, for the caller that finds every piece of the disk finished.
  bool take_completion() { return is_completed() && !completion_taken_.exchange(true); }
  uint64_t set_disk_size() const { return set_disk_size_; }
  VM_Restore& vm_restore() { return vm_restore_; }

 protected:
  // Opens the volume for the pieces of set bset_order; null (logged) when
  // it cannot be reached.
  virtual std::unique_ptr<Sink> open_sink(unsigned bset_order) = 0;
  // Reads the piece's image from io into the volume.
  virtual bool restore_piece_i(corvanta::Client_IO_Ex& io, const Piece& piece);

  VM_Restore& vm_restore_;
  Storage_Volume target_vol_;
  CNware_Backup_Set::Disk src_disk_;
  uint64_t set_disk_size_ = 0;
  bool overwrite_ = false;
  bool new_volume_ = false;
  std::atomic<unsigned> pending_piece_count_{0};

 private:
  std::atomic<bool> completion_taken_{false};
  // Extents of the disk written by the first set's pieces.
  std::mutex covered_lock_;
  Blocks covered_;
};

}  // namespace cnware

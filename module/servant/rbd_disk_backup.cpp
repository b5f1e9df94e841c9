/*
 * Backs up one disk held in a Ceph pool from an RBD snapshot of its image. init() finds the
 * cluster configuration through the disk's pool, and operator() records which snapshot to read.
 * get_changed_blocks() then lists the extents to save, and backup_chunk_i() reads each chunk's
 * extents. Both go through one snapshot handle that snap_client() opens lazily under snap_lock_
 * and that every chunk shares. post_backup() and cleanup() release that handle.
 */
#include "module/servant/rbd_disk_backup.h"

#include "host/log.h"
#include "json/lookup.h"
#include "module/servant/client_io_writer.h"
#include "module/servant/vm_backup.h"
#include "module/velo/stopwatch.h"

namespace cnware {

// Two lookups must both succeed: the disk's pool in the pool cache, then that pool's
// storage_san_id in the Ceph cache. Only the second failure is logged here. An rbd_cache value
// already configured for the store is kept as given.
bool RBD_Disk_Backup::init() {
  const Storage_Pool_Cache& pools = vm_backup_.pool_cache();
  auto pool = pools.find(disk_.storage_pool_id);
  if (pool == pools.end()) return false;
  auto conf = vm_backup_.ceph_cache().find(pool->second.storage_san_id);
  if (conf == vm_backup_.ceph_cache().end()) {
    VLOG_ERROR("No Ceph store %s known for the pool %s of disk '%s'.\n",
               pool->second.storage_san_id.c_str(), disk_.storage_pool_id.c_str(),
               disk_.vol_id.c_str());
    return false;
  }
  config_ = conf->second;
  // Every extent is read once through the chunk's own buffer: librbd's
  // cache would only add its size to the disk's connection.
  if (!json_spirit::object_get_value(config_.conf, "rbd_cache"))
    config_.conf.set("rbd_cache", "false");
  return true;
}

bool RBD_Disk_Backup::operator()(const Domain_Snapshot& snapshot) {
  // Only the snapshot taken in this run is accepted. For an incremental backup its parent must
  // also be the previous run's snapshot, the same base that get_changed_blocks() diffs from.
  bool accepted = snapshot.is_current_snap;
  if (accepted && vm_backup_.is_incremental_backup())
    accepted = snapshot.parent_name == vm_backup_.get_last_snapshot();
  if (!accepted) {
    VLOG_ERROR("Unexpected snapshot %s of disk %s.\n", snapshot.name.c_str(), disk_.vol_id.c_str());
    return false;
  }
  snapshot_ = snapshot.name;
  return true;
}

std::string RBD_Disk_Backup::snapshot_uri() const {
  if (disk_.source_file.empty()) return std::string();
  return "ceph://" + disk_.source_file + "@" + snapshot_;
}

bool RBD_Disk_Backup::get_changed_blocks(Blocks& blocks) {
  const Backup_Params& params = vm_backup_.params();
  // A full backup that does not ask for valid data only saves one extent spanning the whole
  // capacity, e.g. (0, 10737418240) for a 10 GiB disk, and never opens the snapshot.
  if (vm_backup_.is_full_backup() && !params.valid_data_backup) {
    blocks.emplace_back(0, disk_.capacity);
    return true;
  }
  // Incremental runs diff from the previous run's snapshot; otherwise, for a full backup with
  // valid_data_backup, the base is the empty string.
  std::string from = vm_backup_.is_incremental_backup() ? vm_backup_.get_last_snapshot() : "";
  VLOG_INFO("Getting changed blocks of RBD disk '%s' from snapshot '%s' to '%s' ...\n",
            disk_.vol_id.c_str(), from.c_str(), snapshot_.c_str());
  time_t start = time(nullptr);
  Ceph_Snap_Client* snap = snap_client();
  // The query is handed a predicate that reports job cancellation. A null client, left by a failed
  // open, is logged as the same failure.
  if (!snap || !snap->get_changed_blocks(from, blocks, params.valid_data_backup,
                                         [this] { return vm_backup_.is_canceled(); })) {
    VLOG_ERROR("Failed to get changed blocks of disk '%s' from snapshot '%s' to '%s'.\n",
               disk_.vol_id.c_str(), from.c_str(), snapshot_.c_str());
    return false;
  }
  // Timed from start, which was taken before the query began.
  velo::Stopwatch watch(
      [&](time_t seconds) {
        VLOG_INFO("Changed blocks of disk '%s' from snapshot '%s' to '%s' got in %:s.\n",
                  disk_.vol_id.c_str(), from.c_str(), snapshot_.c_str(), seconds);
      },
      start);
  // An empty list is still success: nothing changed, so there is nothing to read.
  if (blocks.empty())
    VLOG_INFO("No changed blocks of disk '%s' from snapshot '%s' exists.\n", disk_.vol_id.c_str(),
              from.c_str());
  return true;
}

Ceph_Snap_Client* RBD_Disk_Backup::snap_client() {
  std::lock_guard<std::mutex> lock(snap_lock_);
  // Returns the existing handle, or null without retrying once an open has failed, so later chunks
  // fail at once. close_snap_client() leaves snap_failed_ set. After a successful open and a
  // close, a later call opens a new handle.
  if (snap_ || snap_failed_) return snap_.get();
  auto snap = std::make_unique<Ceph_Snap_Client>(config_.client_id, config_.conf);
  if (snap->open(snapshot_uri())) {
    snap_ = std::move(snap);
  } else {
    snap_failed_ = true;
  }
  return snap_.get();
}

void RBD_Disk_Backup::close_snap_client() {
  std::lock_guard<std::mutex> lock(snap_lock_);
  // Taken under snap_lock_ so the reset cannot interleave with an open in snap_client().
  snap_.reset();
}

bool RBD_Disk_Backup::post_backup() {
  close_snap_client();
  return true;
}

bool RBD_Disk_Backup::cleanup(bool /*success*/) {
  // Both end-of-run paths release the cluster connection; cleanup does so whatever the outcome.
  close_snap_client();
  return true;
}

Task_Base::Error RBD_Disk_Backup::backup_chunk_i(Chunk& chunk, corvanta::Client_IO_Ex& io,
                                                 Client_IO_Writer& writer) {
  // Every chunk shares the one handle; a failed open makes the chunk fail without any write
  // attempt.
  Ceph_Snap_Client* snap = snap_client();
  if (!snap) return Task_Base::CODE_FAILED;
  // The writer gets three callbacks over the same snapshot. The first reports progress and returns
  // false once the job is cancelled or a disk has failed. The other two are a single-range read
  // and a batched read.
  bool ok = writer.write(
      chunk.blocks, [this](uint64_t n) { return vm_backup_.notify_progress(n); },
      [snap](char* buffer, size_t length, uint64_t offset) -> int64_t {
        return snap->read(buffer, length, offset);
      },
      [snap](const std::vector<Client_IO_Writer::Read_Piece>& pieces) {
        // Changed extents are often single blocks far apart: all of a
        // batch go to the cluster at once.
        std::vector<ceph::Ceph_Snapshot::Read_Request> requests;
        requests.reserve(pieces.size());
        // Each piece maps field for field onto a request: offset, length and destination buffer.
        for (const auto& p : pieces) requests.push_back({p.offset, p.len, p.buf});
        return snap->read_many(requests);
      });
  if (ok) return Task_Base::CODE_SUCCESS;
  // Only a writer failure is logged with the chunk's details; a missing client returned earlier
  // without it.
  log_write_failure(chunk, io);
  return Task_Base::CODE_FAILED;
}

}  // namespace cnware

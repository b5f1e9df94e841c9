/*
 * Backs up one disk of a machine as a set of chunks. make() picks the backend from the disk's
 * storage pool type. partition_to_chunks() gets the changed blocks, groups them and gives each
 * group a remote path and an index. It must run before any backup(), because it sets total_chunks_
 * and sizes remote_pieces_. Each chunk is then written through its own storage connection and
 * Client_IO_Writer. A mutex-guarded counter marks the chunk whose success completes the disk, and
 * pieces() reports the remote paths recorded so far.
 */
#include "module/servant/disk_backup.h"

#include "host/framework/job_names.h"
#include "host/framework/text_format.h"
#include "host/log.h"
#include "module/servant/client_io_writer.h"
#include "module/servant/general_disk_backup.h"
#include "module/servant/rbd_disk_backup.h"
#include "module/servant/vm_backup.h"
#include "module/velo/check.h"
#include "module/velo/partition_blocks.h"
#include "module/velo/stopwatch.h"

#include <boost/variant/apply_visitor.hpp>

#include <cstdio>

namespace cnware {

std::string Disk_Backup::Chunk::name() const {
  // Example: vol_id "v1" with index 2 gives "v1-2".
  return disk_backup.disk().vol_id + "-" + std::to_string(index);
}

const std::string& Disk_Backup::Chunk::owner() const {
  return disk_backup.disk().vol_id;
}

// An unlisted pool type is logged and yields nullptr, which the caller must check.
std::unique_ptr<Disk_Backup> Disk_Backup::make(VM_Backup& vm_backup, const Disk& disk) {
  switch (disk.storage_pool_type) {
    case Storage_Pool_Type::FC:
    case Storage_Pool_Type::ISCSI:
    case Storage_Pool_Type::NFS:
    case Storage_Pool_Type::LOCAL:
    case Storage_Pool_Type::FS:
      return std::make_unique<General_Disk_Backup>(vm_backup, disk);
    case Storage_Pool_Type::DISTRIBUTE:
      return std::make_unique<RBD_Disk_Backup>(vm_backup, disk);
  }
  VLOG_ERROR("Unsupported storage pool for disk '%s', type = %d.\n", disk.vol_id.c_str(),
             static_cast<int>(disk.storage_pool_type));
  return nullptr;
}

unsigned Disk_Backup::parallelism_per_disk() const {
  return vm_backup_.params().parallel_workers_per_disk;
}

bool Disk_Backup::apply_snapshot(const Snapshot_Value& value) {
  // The visitor overloads of this class decide the result for each alternative of the snapshot
  // value.
  if (boost::apply_visitor(*this, value.value())) return true;
  VLOG_ERROR("Failed to apply snapshot to disk %s.\n", disk_.vol_id.c_str());
  return false;
}

bool Disk_Backup::partition_to_chunks(Chunks& chunks) {
  Blocks blocks;
  if (!get_changed_blocks(blocks)) {
    VLOG_ERROR("Failed to get changed blocks of disk '%s'.\n", disk_.vol_id.c_str());
    return false;
  }
  // An empty result means the blocks could not be split, which is different from an empty list of
  // groups.
  auto groups = velo::partition_blocks(blocks, block_size(), parallelism_per_disk());
  if (!groups) {
    VLOG_ERROR("Failed to split disk '%s' into chunks.\n", disk_.vol_id.c_str());
    return false;
  }
  // Nothing to save (an unchanged disk) still gives the disk one chunk,
  // which writes nothing: the run then commits its set with no pieces for
  // the disk instead of failing for want of chunks.
  if (groups->empty()) groups->emplace_back();
  const Backup_Params& params = vm_backup_.params();
  const char* type = corvanta::job_def_subtype_to_string(params.backup_type);
  std::string suffix =
      corvanta::compression_value_to_suffix(params.client_io_opts.compression_method);
  unsigned index = 0;
  for (Blocks& group : *groups) {
    uint64_t total = 0;
    for (const Block& b : group) total += b.length;
    char path[1024];
    // Example: vm id "vm7", vol "v1", start time 100, type T, index 0 and suffix S give
    // "/vm7/v1_100_T_0S". snprintf cuts the path at 1023 characters.
    std::snprintf(path, sizeof path, "/%s/%s_%llu_%s_%d%s", vm_backup_.vm().id.c_str(),
                  disk_.vol_id.c_str(), static_cast<unsigned long long>(vm_backup_.start_time()),
                  type, static_cast<int>(index), suffix.c_str());
    chunks.push_back(std::make_shared<Chunk>(*this, std::move(group), path, total, index));
    ++index;
  }
  total_chunks_ = index;
  // There is one empty slot per chunk. A slot is filled once its chunk opens its object, so
  // pieces() skips nothing and keeps chunk order.
  remote_pieces_.assign(index, std::string());
  return true;
}

bool Disk_Backup::open_client_io(corvanta::Client_IO_Ex& io, const std::string& path) {
  const Backup_Params& params = vm_backup_.params();
  if (!io.connect(params.pool_url, params.client_io_opts)) {
    VLOG_ERROR("Failed to connect to storage pool '%s': %s\n", params.pool_url.c_str(),
               io.error().c_str());
    return false;
  }
  if (!io.open(path, corvanta::Client_IO_Base::MODE_WRITE)) {
    VLOG_ERROR("Failed to open '%s' from storage pool: '%s'\n", path.c_str(), io.error().c_str());
    return false;
  }
  return true;
}

void Disk_Backup::log_write_failure(const Chunk& chunk, const corvanta::Client_IO_Ex& io) {
  if (vm_backup_.is_canceled()) return;
  VLOG_ERROR("Failed to write data to storage pool '%s/%s', last error: '%s'\n",
             vm_backup_.params().pool_url.c_str(), chunk.remote_path.c_str(), io.error().c_str());
}

Task_Base::Error Disk_Backup::backup_chunk(Chunk& chunk) {
  if (!VELO_CHECK_MSG(&chunk.disk_backup == this,
                      velo::check_compare_text("&chunk.disk_backup",
                                               static_cast<const void*>(&chunk.disk_backup),
                                               "!=", "this", static_cast<const void*>(this))))
    return Task_Base::CODE_FAILED;
  // A zero here means partition_to_chunks() has not run.
  if (!VELO_CHECK_GE(total_chunks_, 1u)) return Task_Base::CODE_FAILED;
  const Backup_Params& params = vm_backup_.params();
  VLOG_INFO("Backing up chunk %d of disk '%s', size = %QB(%s), storage path: '%s/%s'\n",
            static_cast<int>(chunk.index), disk_.vol_id.c_str(), chunk.total_bytes,
            corvanta::Pretty_Formatter::format_size(chunk.total_bytes).c_str(),
            params.pool_url.c_str(), chunk.remote_path.c_str());
  Task_Base::Error rc = Task_Base::CODE_FAILED;
  // The stopwatch reads rc by reference when it fires on leaving this scope, which is why every
  // return below assigns rc.
  auto watch = velo::make_stopwatch([&](time_t seconds) {
    uint64_t stored = chunk.storage_bytes.load();
    VLOG_INFO("Chunk %d of disk '%s' backup %s, cost %: second(s), storage size = %QB(%s).\n",
              static_cast<int>(chunk.index), disk_.vol_id.c_str(),
              rc == Task_Base::CODE_SUCCESS ? "succeed" : "failed", seconds, stored,
              corvanta::Pretty_Formatter::format_size(stored).c_str());
  });
  // An empty chunk succeeds without connecting, so it creates no object and its piece slot stays
  // empty.
  if (chunk.blocks.empty()) {
    VLOG_INFO("Empty chunk %d of disk '%s' backup ignored.\n", static_cast<int>(chunk.index),
              disk_.vol_id.c_str());
    return rc = Task_Base::CODE_SUCCESS;
  }
  corvanta::Client_IO_Ex io;
  // Connecting and opening failures are returned as retryable.
  if (!open_client_io(io, chunk.remote_path)) return rc = Task_Base::CODE_FAILED_RETRY;
  remote_pieces_[chunk.index] = chunk.remote_path;
  {
    // The writer lives in this block so that it is destroyed before io.close(), as
    // Client_IO_Writer requires.
    Client_IO_Writer writer(io, params.read_buffer_size);
    if (!writer.init_image(vm_backup_.bset_uuid(), block_size()))
      return rc = Task_Base::CODE_FAILED_RETRY;
    rc = backup_chunk_i(chunk, io, writer);
    if (rc != Task_Base::CODE_SUCCESS) return rc;
  }
  // The object exists only once close() made it durable: a chunk whose
  // close failed has stored nothing and is written again.
  if (!io.close()) {
    VLOG_ERROR("Failed to close io connection to '%s/%s': %s\n", params.pool_url.c_str(),
               chunk.remote_path.c_str(), io.error().c_str());
    // Only a successful close makes the object durable, so a failed close is retried and
    // storage_bytes is left unchanged.
    return rc = Task_Base::CODE_FAILED_RETRY;
  }
  chunk.storage_bytes += io.storage_size();
  return rc;
}

Task_Base::Error Disk_Backup::backup(Chunk& chunk) {
  Task_Base::Error rc = backup_chunk(chunk);
  if (rc == Task_Base::CODE_SUCCESS) {
    // Chunks finish on several threads, and the lock makes the count exact. Example: with 3
    // chunks, whichever success is the third gets last_success, whatever its index.
    std::lock_guard<std::mutex> lock(chunks_lock_);
    if (++succeed_chunks_ == total_chunks_) chunk.last_success = true;
  }
  return rc;
}

Disk_Backup::Pieces Disk_Backup::pieces() const {
  // Returns a copy of the slots; chunks that have not opened their object are still empty strings.
  return remote_pieces_;
}

}  // namespace cnware

// VM_Backup: one CNware machine backed up in a servant process. backup()
// checks the machine, decides between a full and an incremental backup,
// makes a snapshot, writes every disk chunk by chunk into the backup storage
// pool on a pool of worker threads, commits the backup set to the catalog
// and cleans up on every way out (stored objects of a failed run removed,
// volumes detached, the snapshot deleted unless it is kept as the base of
// the next incremental). The machine's progress record is kept current.
//
// One object serves one request on one thread; backup_chunk() runs on the
// worker threads and shares only atomic counters, the failure flag and the
// progress record.
#pragma once

#include "module/client/dto/domain.h"
#include "module/job/params.h"
#include "module/servant/cnware_backup_set.h"
#include "module/servant/disk_backup.h"
#include "module/servant/servant_base.h"
#include "module/servant/snapshot_impl.h"
#include "module/servant/snapshot_value.h"

#include "json/value.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

template <typename P>
class Thread_Task_Scheduler;

namespace cnware {

class VM_Backup : public Servant_Base<Backup_Params> {
 public:
  VM_Backup(const Backup_Params& params, const std::string& vm_id);
  ~VM_Backup() override;

  // The whole run; result gets the reply object in every case. True on
  // success.
  bool backup(json_spirit::Value& result);

  const Domain& vm() const { return vm_; }
  bool is_full_backup() const;
  bool is_incremental_backup() const;
  std::string get_last_snapshot() const { return last_bset_.snapshot_name; }
  const uint8_t* bset_uuid() const { return bset_uuid_; }
  std::string bset_uuid_text() const;

  // The worker function of the chunk scheduler.
  Task_Base::Error backup_chunk(const Disk_Backup::Chunk_var& chunk);

  // Backup preconditions and the backup type.
  bool check_backup_condition();
  void change_backup_type();
  bool has_rbd_disk() const;
  bool get_base_set();
  bool check_disk_difference();

 protected:
  bool init_i() override;

 private:
  using Chunk_Scheduler = Thread_Task_Scheduler<Disk_Backup::Chunk>;

  bool init_disks();
  bool init_snapshot();
  bool delete_residual_snapshots();
  // Detaches this machine's snapshot volumes that a killed run left attached
  // to the agent machine.
  void detach_residual_volumes();
  bool create_snapshot();
  bool backup_disks();
  bool backup_chunks();
  int enqueue_chunks(Chunk_Scheduler& scheduler);
  bool save_catalog();
  void cleanup(bool success);
  bool delete_residual_backup_pieces();
  void fill_result(bool success, json_spirit::Value& result);
  // Notes the first reason of a failed run for the reply.
  bool fail(const std::string& reason);

  std::string vm_id_;
  Domain vm_;
  uint8_t bset_uuid_[16];
  CNware_Backup_Set last_bset_;
  std::vector<std::unique_ptr<Disk_Backup>> disk_backups_;
  Disk_Backup::Chunks chunks_;
  Snapshot_Value snapshot_val_;
  Snapshot_ptr snapshot_impl_;
  Snapshot_Type snapshot_impl_kind_ = Snapshot_Type::Null;
  std::atomic<unsigned> succeeded_chunk_count_{0};
  std::atomic<uint64_t> storage_size_{0};
  std::atomic<uint64_t> set_size_{0};
  std::atomic<uint64_t> source_size_{0};
  std::string error_;
};

}  // namespace cnware

// VM_Restore: one CNware machine restored in a servant process, from the
// chain of backup sets that ends with the restore entry's set. restore()
// reads the chain from the catalog, picks or creates a volume per disk,
// powers a running machine off and takes a rollback snapshot when its own
// disks are overwritten, writes every piece of every set in chain order on a
// pool of worker threads, attaches the new volumes (dropping a temporary boot
// volume), restores the boot order and power, and on every way out cleans
// up: a failed restore rolls overwritten disks back and deletes the volumes
// it made. The reply object says how it went ("code", and "error" with the
// first reason of a failure).
//
// One object serves one request on one thread; restore_piece() runs on the
// worker threads and shares only atomic counters, the failure flag, the
// progress record and the storage pool lookups (under a mutex).
#pragma once

#include "host/http/json_restful_client.h"
#include "host/storage/client_io.h"
#include "module/client/dto/domain.h"
#include "module/job/params.h"
#include "module/job/restore_entry.h"
#include "module/models/task/task_base.h"
#include "module/servant/cnware_backup_set.h"
#include "module/servant/disk_restore.h"
#include "module/servant/servant_base.h"
#include "module/servant/snapshot_impl.h"
#include "module/servant/snapshot_value.h"

#include "json/value.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace cnware {

class VM_Restore : public Servant_Base<Restore_Params> {
 public:
  VM_Restore(const Restore_Params& params, const Restore_Entry& entry);
  ~VM_Restore() override;

  // The whole restore; result gets the reply object in every case. True on
  // success.
  bool restore(json_spirit::Value& result);

  // Connects io to the piece's pool and opens the piece for reading.
  bool open_client_io(corvanta::Client_IO_Ex& io, const Disk_Restore::Piece& piece);
  bool connect_pool(corvanta::Client_IO_Ex& io, const std::string& pool_uuid);
  // The pool to read a set from: the job's pool when it names one, else the
  // set's own.
  std::string get_pool_uuid(const std::vector<corvanta::Backup_Set_Storage>& storages) const;

  // The volume to restore src into (empty: the disk is not restored).
  bool find_target_volume(const CNware_Backup_Set::Disk& src, std::string& vol_id);
  bool is_origin_vm() const;
  bool is_vm_restore() const;
  void add_residual_volumes(const std::string& id) { residual_vols_.insert(id); }
  void remove_residual_volumes(const std::string& id) { residual_vols_.erase(id); }
  // Keeps the first reason of a failure for the reply.
  void note_error(const std::string& reason);

  // The worker function of the piece scheduler.
  Task_Base::Error restore_piece(const Disk_Restore::Piece_var& piece);

  // The remark of the volumes this restore creates: it names the target
  // machine, so that a later restore of that machine finds what a killed
  // one left.
  std::string volume_remark() const;

 protected:
  bool init_i() override;

 private:
  bool fail(const std::string& reason);
  bool get_catalogs();
  void clear_residue();
  bool prepare_disks();
  bool collect_pieces();
  bool power(bool on);
  bool create_disk_snapshot();
  bool restore_disks();
  bool restore_bset(unsigned order, const Disk_Restore::Pieces& pieces);
  bool update_vm();
  bool update_boot_order();
  void cleanup(bool success);
  void fill_result(bool success, json_spirit::Value& result);

  Restore_Entry entry_;
  Domain target_vm_;
  std::vector<CNware_Backup_Set> bsets_;
  std::vector<std::unique_ptr<Disk_Restore>> disk_restores_;
  std::map<unsigned, Disk_Restore::Pieces> bset_pieces_;
  unsigned bset_orders_ = 0;
  std::set<std::string> residual_vols_;
  corvanta::JSON_RESTful_Client upstream_;
  Snapshot_ptr snapshot_impl_;
  Snapshot_Value snapshot_val_;
  std::atomic<uint64_t> storage_size_{0};
  std::atomic<uint64_t> set_size_{0};
  std::atomic<uint64_t> source_size_{0};
  std::atomic<unsigned> succeeded_piece_count_{0};
  std::mutex mutex_;
  std::unordered_map<std::string, corvanta::Pool_Info> pools_info_;
  corvanta::Client_IO_Base::Options io_opts_;
  std::mutex error_lock_;
  std::string error_;
};

}  // namespace cnware

/*
 * Restores one machine from a backup set and the chain it depends on. restore() reads the chain
 * from the catalog, maps each source disk to a target volume (overwritten in place or newly made),
 * groups the stored pieces by their set's place in the chain, and writes them set by set on worker
 * threads. A machine whose volumes are overwritten is powered off first, and those volumes get a
 * rollback snapshot that cleanup() rolls back to on failure. Volumes the restore made stay in
 * residual_vols_ until attached; cleanup() deletes them, and any it cannot delete are listed in
 * the reply. Worker threads share error_ under error_lock_, pools_info_ under mutex_, the atomic
 * counters and any_disk_failed_.
 */
#include "module/servant/vm_restore.h"

#include "host/framework/job_names.h"
#include "host/storage/catalog.h"
#include "json/read_write.h"
#include "module/client/dto/storage_volume.h"
#include "module/models/task/thread_task_scheduler.h"
#include "module/servant/general_disk_backup.h"
#include "module/servant/mount_helper.h"
#include "module/servant/vol_selector.h"
#include "module/velo/check.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace cnware {

namespace {

// Last path component: "a/b/c" gives "c", and a path with no slash is returned whole.
std::string base_name(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A prefix longer than the text never matches.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Basename prefix of the temporary boot volume, removed by update_vm() on a machine made for the
// restore.
constexpr const char* TMP_BOOT_PREFIX = "Corvanta-tmp-boot-";

}  // namespace

// io_opts_ is set again in restore_bset() for each set's worker count.
VM_Restore::VM_Restore(const Restore_Params& params, const Restore_Entry& entry)
    : Servant_Base<Restore_Params>(params), entry_(entry), io_opts_(params.client_io_opts) {}

VM_Restore::~VM_Restore() = default;

// An empty target id never counts as the origin, including after a failed query in init_i().
bool VM_Restore::is_origin_vm() const {
  return !target_vm_.id.empty() && target_vm_.id == entry_.vm_base.src_id;
}

bool VM_Restore::is_vm_restore() const {
  return params_.restore_type == corvanta::JOB_DEFINITION_SUBTYPE_VM;
}

// Every volume the restore makes carries this remark. clear_residue() uses it to recognise the
// leftovers of an earlier restore into the same target.
std::string VM_Restore::volume_remark() const {
  return "Corvanta restore into machine " + (entry_.vm_base.tgt ? entry_.vm_base.tgt->vm_id : "");
}

void VM_Restore::note_error(const std::string& reason) {
  // Locked because worker threads reach this through connect_pool() and open_client_io(); the
  // first reason wins.
  std::lock_guard<std::mutex> lock(error_lock_);
  if (error_.empty()) error_ = reason;
}

bool VM_Restore::fail(const std::string& reason) {
  note_error(reason);
  return false;
}

bool VM_Restore::restore(json_spirit::Value& result) {
  bool success = false;
  bool start_again = false;  // a running machine powered off for the write
  if (!init()) {
    fail("the restore could not start (see the servant log)");
  } else if (get_catalogs() && prepare_disks() && collect_pieces()) {
    // The machine must be powered off only when some existing volume is written in place; new
    // volumes are attached later.
    bool overwrites = std::any_of(disk_restores_.begin(), disk_restores_.end(),
                                  [](const auto& d) { return d->is_overwrite(); });
    bool ready = true;
    // A suspended machine would resume from memory that no longer matches
    // its restored disks: it is powered off too, and not started again.
    const bool suspended = target_vm_.status == VM_Status::SUSPENDED;
    if (overwrites && (target_vm_.status == VM_Status::RUNNING || suspended)) {
      if (suspended)
        VLOG_WARNING("VM %s is suspended; it is powered off before its disks are overwritten.\n",
                     target_vm_.name.c_str());
      ready = power(false);
      // Only a machine that was running is started again, even when the restore fails, after the
      // rollback in cleanup().
      start_again = ready && !suspended;
      if (!ready) fail("machine " + target_vm_.name + " could not be powered off");
    }
    success = ready && create_disk_snapshot() && restore_disks() && update_vm();
  }
  // cleanup() runs before any power-on, so a failed restore starts the machine on its rolled-back
  // volumes.
  cleanup(success);
  // A machine that kept running needs no start.
  bool running = target_vm_.status == VM_Status::RUNNING && !start_again;
  if ((params_.start_vm && success && !running) || start_again) {
    if (power(true))
      VLOG_WARNING("VM %s is power on\n", target_vm_.id.c_str());
    else
      alerter_.failed_start_vm(target_vm_.name);
  }
  end_progress(success);
  fill_result(success, result);
  return success;
}

void VM_Restore::fill_result(bool success, json_spirit::Value& result) {
  json_spirit::Object r =
      result_record(success, target_vm_, entry_.vm_base.src_id, storage_size_.load(),
                    source_size_.load(), set_size_.load());
  if (!success) {
    r.set("error",
          error_.empty() ? std::string("the restore failed (see the servant log)") : error_);
    // Volumes this restore made and could not delete: the executor's to
    // remove.
    json_spirit::Array left;
    for (const std::string& id : residual_vols_) left.push_back(json_spirit::Value(id));
    if (!left.empty()) r.set("residual_volumes", left);
  }
  result = json_spirit::Value(std::move(r));
}

bool VM_Restore::init_i() {
  if (!VELO_CHECK_MSG(entry_.vm_base.tgt, "entry_.vm_base.tgt is NULL")) return false;
  // upstream_ is the backupd connection that connect_pool() uses to look up storage pools.
  if (!upstream_.reset(params_.backupd_host, params_.backupd_port, params_.backupd_ssl)) {
    VLOG_ERROR("Failed to reset upstream to backupd.\n");
    return false;
  }
  upstream_.default_header(corvanta::Client_IO_Base::ACCESS_KEY_HEADER, params_.access_key);
  if (!params_.client_io_opts.ca_file.empty()) upstream_.ca_file(params_.client_io_opts.ca_file);
  upstream_.retry_time(params_.max_reconnect_secs);
  const std::string& vm_id = entry_.vm_base.tgt->vm_id;
  if (progress_.open_record(params_.def_id, vm_id, O_RDWR | O_CLOEXEC, 0750) != 0) {
    VLOG_ERROR("Failed to start progress reporter: unable to open share memory '%s' for VM '%s'.\n",
               params_.def_id.c_str(), vm_id.c_str());
    return fail("the progress record of the job could not be opened");
  }
  if (!VELO_CHECK_MSG(progress_, "progress_ is NULL")) return false;
  if (!service_.query_domain(vm_id, target_vm_)) {
    VLOG_ERROR("Failed to query target VM '%s'.\n", vm_id.c_str());
    // Reset so that no field of a half-read machine reaches is_origin_vm() or the reply.
    target_vm_ = Domain();
    return fail("target machine " + vm_id + " could not be read from CNware");
  }
  // The sync result is ignored; the restore goes on with the data just queried.
  sync_domain_data(target_vm_.id, target_vm_, true, true);
  progress_put(progress_->state, VM_Progress_Info::STATE_RUNNING);
  progress_put(progress_->start_time, time(nullptr));
  return true;
}

// Reads the chain through the catalog's "restore" view for the chosen set. Entries that are not
// objects are skipped. Elsewhere bsets_.back() is treated as the set being restored.
bool VM_Restore::get_catalogs() {
  corvanta::RESTful_Catalog_Operator catalog(params_.backupd_host, params_.backupd_port,
                                             params_.backupd_ssl, params_.access_key, -1,
                                             params_.max_reconnect_secs);
  json_spirit::Object query;
  query.set("resource_uuid", params_.resource_uuid);
  query.set("vm_id", entry_.vm_base.src_id);
  query.set("set_uuid", entry_.catalog_uuid);
  json_spirit::Array sets;
  bool ok = catalog.get_view("cnware", "restore", query, sets);
  if (!ok || sets.empty()) {
    std::string text = ok ? json_spirit::write(json_spirit::Value(sets)) : catalog.error();
    VLOG_ERROR("Failed to retrieve catalogs for CNware VM '%s', last catalog %s, result %s.\n",
               entry_.vm_base.src_id.c_str(), entry_.catalog_uuid.c_str(), text.c_str());
    return fail("the backup set " + entry_.catalog_uuid +
                " and its chain could not be read: " + text);
  }
  for (const json_spirit::Value& v : sets) {
    if (v.type() != json_spirit::obj_type) continue;
    CNware_Backup_Set set;
    if (!load_backup_set(v.get_obj(), set)) {
      VLOG_ERROR("Failed to load bset for CNware VM %s.\n", entry_.vm_base.src_id.c_str());
      return fail("a backup set of the chain could not be read");
    }
    bsets_.push_back(std::move(set));
  }
  if (bsets_.empty()) return fail("the catalog answered no backup set");
  // Runs only after the chain is loaded, because it reads the disks of bsets_.back().
  clear_residue();
  return true;
}

// A restore of this machine that was killed may have left volumes attached
// to the agent machine: the machine's own volumes (written in place) and the
// new volumes it made for it (named by its remark). They are detached, and
// the new ones, never attached to the machine, deleted.
void VM_Restore::clear_residue() {
  const std::string& agent = params_.agent_vm_id;
  if (agent.empty()) return;
  std::vector<Disk> attached;
  if (!service_.list_domain_disks(agent, attached)) return;
  Mount_Helper helper("cnware_process.lock", General_Disk_Backup::LOCK_RETRY_INTERVAL,
                      General_Disk_Backup::LOCK_RETRY_TIMEOUT);
  const std::string remark = volume_remark();
  for (const Disk& a : attached) {
    // Entries with no volume id are skipped.
    if (a.vol_id.empty() || a.vol_id == agent) continue;
    bool own = std::any_of(target_vm_.disks.begin(), target_vm_.disks.end(),
                           [&](const Disk& d) { return d.vol_id == a.vol_id; });
    bool made = false;
    // A volume that is not one of the target's own counts only when its file name starts with
    // "Corvanta-restore-" and its remark matches this target.
    if (!own) {
      Storage_Volume vol;
      if (!starts_with(base_name(a.source_file), "Corvanta-restore-") ||
          !service_.query_storage_volume(a.vol_id, vol) || vol.remark != remark)
        continue;
      made = true;
    }
    VLOG_WARNING("Detaching residual restore volume '%s' from the agent machine %s.\n",
                 a.vol_id.c_str(), agent.c_str());
    if (!helper.act(
            [&] {
              return service_.delete_domain_disk(agent, a.vol_id, Delete_Disk_Type::UNMOUNT_DISK);
            },
            [this] { return is_canceled(); })) {
      VLOG_ERROR("Failed to umount '%s' from VM '%s'.\n", a.vol_id.c_str(), agent.c_str());
      // A volume that could not be detached is also not deleted.
      continue;
    }
    if (made) {
      VLOG_WARNING("Deleting residual restore volume '%s'.\n", a.vol_id.c_str());
      if (!service_.delete_storage_volume(a.vol_id, Delete_Storage_Volume_Setting()))
        VLOG_ERROR("Failed to delete residual restore volume '%s'.\n", a.vol_id.c_str());
    }
  }
  // Volumes it made and had not attached yet.
  for (const CNware_Backup_Set::Disk& disk : bsets_.back().disks) {
    std::vector<Storage_Volume> vols;
    std::string prefix = "Corvanta-restore-" + disk.vol_id + "-";
    if (!service_.list_storage_volumes_name_like(disk.storage_pool_id, prefix, vols)) continue;
    for (const Storage_Volume& v : vols) {
      // An empty user list means no machine uses the volume, so the deletion cannot remove an
      // attached disk.
      if (!starts_with(v.name, prefix) || v.remark != remark || !v.user_list.empty()) continue;
      VLOG_WARNING("Deleting residual restore volume '%s'.\n", v.id.c_str());
      if (!service_.delete_storage_volume(v.id, Delete_Storage_Volume_Setting()))
        VLOG_ERROR("Failed to delete residual restore volume '%s'.\n", v.id.c_str());
    }
  }
}

// An empty vol_id with true means the disk is skipped. That happens only in a restore that is not
// a whole-machine restore and has no selector.
bool VM_Restore::find_target_volume(const CNware_Backup_Set::Disk& src, std::string& vol_id) {
  vol_id.clear();
  // The policy may depend on the type of the disk's own pool.
  init_pool_cache(src.storage_pool_id);
  std::unique_ptr<Vol_Selector> selector =
      Vol_Selector::make_selector(storage_pool_cache_, src, entry_, is_origin_vm());
  if (!selector) {
    if (!is_vm_restore()) return true;
    VELO_CHECK_FAIL("selector is NULL");
    return fail("disk " + src.vol_id + " has no target in the restore entry");
  }
  selector->remark(volume_remark());
  boost::optional<std::string> id = selector->target_volume(service_, start_time_);
  if (!id || id->empty())
    return fail("no volume could be created for disk " + src.vol_id + " (see the servant log)");
  vol_id = *id;
  // A volume other than the source disk was made for this restore; it counts as residual until
  // update_vm() attaches it.
  if (vol_id != src.vol_id) add_residual_volumes(vol_id);
  return true;
}

bool VM_Restore::prepare_disks() {
  for (const CNware_Backup_Set::Disk& disk : bsets_.back().disks) {
    std::string vol_id;
    if (!find_target_volume(disk, vol_id)) return false;
    if (vol_id.empty()) {
      VLOG_INFO("Skipping restoration of disk '%s'\n", disk.vol_id.c_str());
      continue;
    }
    Storage_Volume volume;
    if (!service_.query_storage_volume(vol_id, volume)) {
      VLOG_ERROR("Failed to query target volume %s.\n", vol_id.c_str());
      return fail("target volume " + vol_id + " could not be read from CNware");
    }
    if (!init_pool_cache(volume.storage_pool_id)) {
      VLOG_ERROR("Failed to init pool cache for volume %s.\n", vol_id.c_str());
      return fail("the storage pool of volume " + vol_id + " could not be read from CNware");
    }
    // The pool name comes from the cache that init_pool_cache() just filled; update_vm() needs it
    // to attach the volume.
    volume.storage_pool_name = storage_pool_cache_[volume.storage_pool_id].name;
    source_size_ += disk.size;
    std::unique_ptr<Disk_Restore> d = Disk_Restore::make(*this, volume);
    if (!d) {
      VLOG_ERROR("Failed to create restore task for volume '%s'.\n", vol_id.c_str());
      return fail("volume " + vol_id + " cannot be restored into");
    }
    d->set_source_disk(disk);
    // The restore learns whether its volume is new from residual_vols_, which find_target_volume()
    // filled.
    d->set_new_volume(residual_vols_.count(vol_id) != 0);
    disk_restores_.push_back(std::move(d));
    progress_add(progress_->virtual_disk_count, 1);
  }
  if (disk_restores_.empty()) return fail("no disk of the backup set is to be restored");
  return true;
}

bool VM_Restore::collect_pieces() {
  // When every set is full, one pass is enough. Otherwise there is one pass per set; for example,
  // a full set and two incrementals give orders 0 to 2.
  bool all_full = std::all_of(bsets_.begin(), bsets_.end(), [](const CNware_Backup_Set& s) {
    return corvanta::job_def_subtype_from_string(s.type) == corvanta::JOB_DEFINITION_SUBTYPE_FULL;
  });
  bset_orders_ = all_full ? 1 : static_cast<unsigned>(bsets_.size());
  for (auto& d : disk_restores_) {
    Disk_Restore::Pieces pieces;
    if (!d->collect_pieces(bsets_, pieces, all_full))
      return fail("the pieces of disk " + d->src_disk().vol_id + " could not be collected");
    for (const auto& p : pieces) {
      progress_add(progress_->total_bytes, p->src_size);
      bset_pieces_[p->bset_order].push_back(p);
    }
  }
  return true;
}

bool VM_Restore::power(bool on) {
  VLOG_INFO("Power %s domain %s\n", on ? "on" : "off", target_vm_.id.c_str());
  bool ok = on ? service_.start_domain(target_vm_.id) : service_.poweroff_domain(target_vm_.id);
  // Only a failed power-off is logged here; restore() alerts on a failed start.
  if (!ok && !on) VLOG_ERROR("Failed to power off domain %s.\n", target_vm_.id.c_str());
  return ok;
}

bool VM_Restore::create_disk_snapshot() {
  std::vector<std::string> vol_ids;
  for (auto& d : disk_restores_)
    if (d->is_overwrite()) vol_ids.push_back(d->src_disk().vol_id);
  // New volumes hold nothing to roll back to, so a restore that overwrites no volume takes no
  // snapshot.
  if (vol_ids.empty()) return true;
  snapshot_impl_ = Snapshot_Impl::make(target_vm_, service_, Snapshot_Type::INTERNAL);
  if (!VELO_CHECK_MSG(snapshot_impl_, "snapshot_impl_ is NULL")) return false;
  // 64 bytes hold the prefix and the up to 20 digits of a 64-bit number.
  char name[64];
  std::snprintf(name, sizeof name, "restore-rollback-%llu",
                static_cast<unsigned long long>(time(nullptr)));
  snapshot_val_ = snapshot_impl_->create(name, vol_ids);
  if (snapshot_val_) return true;
  return fail("the rollback snapshot " + std::string(name) + " of machine " + target_vm_.name +
              " could not be made");
}

// Every disk is prepared before any data is written. The sets are then written in ascending order,
// so later incrementals overwrite earlier data. post_restore() runs on every disk regardless.
bool VM_Restore::restore_disks() {
  bool ok = true;
  for (auto& d : disk_restores_) {
    if (!d->prepare_restore()) {
      ok = fail("volume " + d->target_volume().id + " of disk " + d->src_disk().vol_id +
                " could not be reached");
      break;
    }
  }
  for (unsigned order = 0; ok && order < bset_orders_; ++order) {
    auto it = bset_pieces_.find(order);
    if (it != bset_pieces_.end() && !restore_bset(order, it->second)) ok = false;
    // What the full set holds no data for reads as zeros on the source.
    if (ok && order == 0)
      for (auto& d : disk_restores_)
        if (!d->zero_uncovered()) {
          ok = false;
          break;
        }
  }
  for (auto& d : disk_restores_) d->post_restore();
  return ok;
}

bool VM_Restore::restore_bset(unsigned order, const Disk_Restore::Pieces& pieces) {
  if (!VELO_CHECK_MSG(!pieces.empty(), "pieces is empty")) return false;
  Thread_Task_Scheduler<Disk_Restore::Piece> scheduler(1024);
  // The target volume id is each piece's owner for the owner limit.
  if (!scheduler.enable_owner_limit(params_.parallel_disks_per_vm) ||
      !scheduler.register_stop_callback([this] { return is_canceled(); }))
    return fail("internal error (see the servant log)");
  for (const auto& p : pieces) {
    std::string name =
        "restore-disk@" + p->disk_restore.src_disk().vol_id + "/" + std::to_string(p->index);
    if (!scheduler.enqueue_task(p, p->disk_restore.target_volume().id, 0, name))
      return fail("internal error (see the servant log)");
  }
  int workers =
      std::min<int>(std::max<int>(params_.parallel_disks_per_vm, params_.parallel_workers_per_disk),
                    static_cast<int>(pieces.size()));
  // Reset for each set, because success is measured against this set's pieces only.
  succeeded_piece_count_ = 0;
  io_opts_ = params_.client_io_opts;
  // Set before the workers start; connect_pool() copies io_opts_ on each call.
  io_opts_.set_rate_limits_by_channels(static_cast<unsigned>(workers));
  VLOG_INFO("Activating %d worker(s) to restore VM '%s' backup set %u, piece count %B ...\n",
            workers, target_vm_.id.c_str(), order, pieces.size());
  if (!scheduler.activate(workers,
                          [this](const Disk_Restore::Piece_var& p) { return restore_piece(p); }) ||
      !scheduler.wait())
    return fail("internal error (see the servant log)");
  unsigned done = succeeded_piece_count_.load();
  VLOG_INFO("VM '%s' backup set %u restoration completed, pieces %u/%B succeeded.\n",
            target_vm_.id.c_str(), order, done, pieces.size());
  // Every piece of this set must succeed; pieces skipped after a failure make the counts differ.
  if (done == pieces.size()) return true;
  if (is_canceled()) return fail("the job was cancelled");
  return fail("some disk data could not be restored (see the servant log)");
}

// Runs on a worker thread. After any failure, the remaining pieces are skipped and reported as
// failed.
Task_Base::Error VM_Restore::restore_piece(const Disk_Restore::Piece_var& piece) {
  bool ok = false;
  if (!VELO_CHECK_MSG(piece, "piece is NULL")) {
    any_disk_failed_ = true;
    return Task_Base::CODE_FAILED;
  }
  Disk_Restore& disk = piece->disk_restore;
  if (has_failed()) {
    VLOG_INFO(
        "Piece %u in backup set %u of src disk '%s' restoration with target volume %s canceled "
        "cause of previous failure.\n",
        piece->index, piece->bset_order, disk.src_disk().vol_id.c_str(),
        disk.target_volume().id.c_str());
  } else {
    ok = disk.restore_piece(*piece);
  }
  if (!ok) {
    any_disk_failed_ = true;
    return Task_Base::CODE_FAILED;
  }
  ++succeeded_piece_count_;
  set_size_ += piece->src_size;
  // take_completion() reports each disk's completion once, so each disk is counted once as
  // processed.
  if (disk.take_completion()) progress_add(progress_->processed_virtual_disk_count, 1);
  return Task_Base::CODE_SUCCESS;
}

std::string VM_Restore::get_pool_uuid(
    const std::vector<corvanta::Backup_Set_Storage>& storages) const {
  // A pool given in the parameters overrides the set's own. Otherwise the last storage entry is
  // used, and the result is empty when there is none.
  if (!params_.pool_uuid.empty()) return params_.pool_uuid;
  return storages.empty() ? std::string() : storages.back().pool_uuid;
}

bool VM_Restore::connect_pool(corvanta::Client_IO_Ex& io, const std::string& pool_uuid) {
  corvanta::Pool_Info info;
  {
    // The lookup and the fetch happen under one lock, so concurrent workers fetch a pool's info at
    // most once.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pools_info_.find(pool_uuid);
    if (it != pools_info_.end()) {
      info = it->second;
    } else {
      if (!corvanta::get_pool_info(upstream_, pool_uuid, "", info, false,
                                   params_.max_reconnect_secs)) {
        VLOG_ERROR("Failed to get info of storage pool %s.\n", pool_uuid.c_str());
        note_error("backup storage pool " + pool_uuid + " could not be found");
        return false;
      }
      pools_info_.emplace(pool_uuid, info);
    }
  }
  // Each connection gets its own copy of the options, adjusted by the pool's info.
  corvanta::Client_IO_Base::Options options = io_opts_;
  corvanta::set_options_by_pool(options, info);
  if (!io.connect(info.url, options)) {
    VLOG_ERROR("Failed to connect to storage pool '%s': %s\n", info.url.c_str(),
               io.error().c_str());
    note_error("backup storage pool " + info.url + " could not be reached: " + io.error());
    return false;
  }
  return true;
}

bool VM_Restore::open_client_io(corvanta::Client_IO_Ex& io, const Disk_Restore::Piece& piece) {
  if (!connect_pool(io, piece.pool_uuid)) return false;
  if (!io.open(piece.remote_path, corvanta::Client_IO_Base::MODE_READ)) {
    VLOG_ERROR("Failed to open file '%s' for reading: %s\n", piece.remote_path.c_str(),
               io.error().c_str());
    note_error("stored piece " + piece.remote_path + " could not be opened: " + io.error());
    return false;
  }
  // storage_size_ adds the stored size of every piece opened.
  storage_size_ += io.size();
  return true;
}

bool VM_Restore::update_vm() {
  std::vector<std::pair<std::string, Disk_Setting>> to_attach;
  for (auto& d : disk_restores_) {
    // Overwritten volumes are already the machine's disks; only new volumes are attached.
    if (d->is_overwrite()) continue;
    const Storage_Volume& vol = d->target_volume();
    Disk_Setting s;
    // A bus of 0 in the backup falls back to VIRTIO.
    s.bus = d->src_disk().bus ? static_cast<Bus>(d->src_disk().bus) : Bus::VIRTIO;
    s.source = Disk_Source::MOUNT_OLD;
    s.pool_name = vol.storage_pool_name;
    s.vol_name = vol.name;
    s.preallocation = vol.preallocation;
    s.type = vol.type;
    to_attach.emplace_back(vol.id, s);
  }
  // A failed step detaches and deletes what this step attached.
  std::vector<std::string> attached;
  // Detaches and deletes the volumes this call attached. A volume that cannot be removed goes back
  // into residual_vols_ so it is reported. The function always returns false.
  auto undo = [&](const std::string& reason) {
    for (const std::string& id : attached)
      if (!service_.delete_domain_disk(target_vm_.id, id, Delete_Disk_Type::DELETE_DISK))
        add_residual_volumes(id);
    return fail(reason);
  };
  // Only a machine made for this restore has a temporary boot volume; the
  // disks of an existing machine are never removed, whatever their names.
  for (const Disk& disk : target_vm_.disks) {
    if (!is_vm_restore() || !starts_with(base_name(disk.source_file), TMP_BOOT_PREFIX)) continue;
    if (!service_.delete_domain_disk(target_vm_.id, disk.vol_id, Delete_Disk_Type::DELETE_DISK)) {
      VLOG_ERROR("Failed to delete temporary boot volume %s.\n", disk.vol_id.c_str());
      return undo("the temporary boot volume " + disk.vol_id + " could not be removed");
    }
  }
  for (const auto& a : to_attach) {
    if (!service_.add_domain_disk(target_vm_.id, a.second)) {
      VLOG_ERROR("Failed to add disk %s to VM %s.\n", a.second.vol_name.c_str(),
                 target_vm_.id.c_str());
      return undo("volume " + a.second.vol_name + " could not be attached to machine " +
                  target_vm_.name);
    }
    // Once attached, the volume belongs to the machine and must not be deleted by cleanup().
    remove_residual_volumes(a.first);
    attached.push_back(a.first);
  }
  // A wrong boot order only produces a warning; the restore still succeeds.
  if (is_vm_restore() && !update_boot_order())
    VLOG_WARNING("Failed to update boot order of VM %s.\n", target_vm_.name.c_str());
  return true;
}

bool VM_Restore::update_boot_order() {
  // Read again because update_vm() has just changed the machine's disks.
  Domain vm;
  if (!service_.query_domain(target_vm_.id, vm)) {
    VLOG_ERROR("Failed to query domain %s.\n", target_vm_.id.c_str());
    return false;
  }
  const CNware_Backup_Set& last = bsets_.back();
  Boot_Setting boot;
  // The boot type and orders come from the set being restored, matched to the current disks
  // through their target volumes.
  boot.type = static_cast<Boot_Type>(last.vm_info.boot_type);
  for (const Disk& disk : vm.disks) {
    auto it = std::find_if(disk_restores_.begin(), disk_restores_.end(),
                           [&](const auto& d) { return d->target_volume().id == disk.vol_id; });
    if (it == disk_restores_.end()) {
      VLOG_WARNING("Ignore to recover the boot order of unmatched disk: %s.\n",
                   disk.vol_id.c_str());
      continue;
    }
    int order = (*it)->src_disk().boot_order;
    // A disk that was not in the boot order stays out of it.
    if (order == 0) continue;
    if (!boot.add_device(order, disk)) {
      VLOG_ERROR("Failed to modify boot order to %d for disk %s.\n", order, disk.vol_id.c_str());
      return false;
    }
  }
  // CD-ROMs are matched to the set's by source file path, and only when CD-ROMs are restored.
  if (params_.restore_cdroms) {
    for (const CDROM& cdrom : vm.cdroms) {
      auto it = std::find_if(
          last.cdroms.begin(), last.cdroms.end(),
          [&](const CNware_Backup_Set::CDROM& c) { return c.path == cdrom.source_file; });
      if (it == last.cdroms.end()) {
        VLOG_WARNING("Ignore to recover the boot order of unmatched cdrom: %s.\n",
                     cdrom.source_file.c_str());
        continue;
      }
      if (!boot.add_device(it->boot_order, cdrom)) {
        VLOG_ERROR("Failed to modify boot order to %d for CDROM %s.\n", it->boot_order,
                   cdrom.source_file.c_str());
        return false;
      }
    }
  }
  return service_.update_domain_boot(target_vm_.id, boot);
}

void VM_Restore::cleanup(bool success) {
  // On failure, the overwritten volumes are rolled back. The rollback snapshot is deleted in
  // either case.
  if (snapshot_val_ && snapshot_impl_) {
    std::string key = snapshot_impl_->extract_key(snapshot_val_);
    if (!success) {
      VLOG_WARNING("Rolling VM %s back to snapshot %s.\n", target_vm_.id.c_str(), key.c_str());
      if (!snapshot_impl_->rollback(snapshot_val_))
        note_error("machine " + target_vm_.name + " could not be rolled back to snapshot " + key);
    }
    if (!snapshot_impl_->del(snapshot_val_))
      VLOG_ERROR("Failed to delete snapshot %s of %s.\n", key.c_str(), target_vm_.name.c_str());
  }
  // Deletes the volumes made and never attached; those that cannot be deleted stay in
  // residual_vols_ for the reply.
  for (auto it = residual_vols_.begin(); it != residual_vols_.end();) {
    VLOG_INFO("Deleting volume %s made by the restore.\n", it->c_str());
    if (service_.delete_storage_volume(*it, Delete_Storage_Volume_Setting()))
      it = residual_vols_.erase(it);
    else
      ++it;
  }
}

}  // namespace cnware

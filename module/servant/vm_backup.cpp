/*
 * Backs up one machine. init_i() reads the machine, opens its progress record, builds one
 * Disk_Backup per disk and picks an internal or external snapshot implementation. backup() then
 * checks the machine, may turn an incremental into a full, removes leftover snapshots, takes a new
 * one, and writes every disk chunk by chunk on a Thread_Task_Scheduler. It finally commits the set
 * to the catalog. cleanup(), end_progress() and fill_result() run on every path. error_ keeps only
 * the first reason passed to fail(), so the generic failures that follow a real one do not hide it
 * in the reply.
 */
#include "module/servant/vm_backup.h"

#include "host/framework/job.h"
#include "host/framework/job_names.h"
#include "host/storage/catalog.h"
#include "host/storage/client_io.h"
#include "json/lookup.h"
#include "module/client/dto/tag.h"
#include "module/models/task/thread_task_scheduler.h"
#include "module/servant/extern_snapshot.h"
#include "module/servant/general_disk_backup.h"
#include "module/servant/mount_helper.h"
#include "module/servant/snapshot_name.h"
#include "module/velo/check.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

namespace cnware {

namespace {}  // namespace

VM_Backup::VM_Backup(const Backup_Params& params, const std::string& vm_id)
    : Servant_Base<Backup_Params>(params), vm_id_(vm_id) {
  // The set's identity is made once per object and serves both as the reply's set_uuid and as the
  // catalog uuid. If the conversion fails, the bytes are zeroed so that they are at least defined.
  if (!corvanta::uuid_to_bytes(corvanta::make_job_uuid(), bset_uuid_))
    std::memset(bset_uuid_, 0, sizeof bset_uuid_);
}

VM_Backup::~VM_Backup() = default;

bool VM_Backup::is_full_backup() const {
  return params_.backup_type == corvanta::JOB_DEFINITION_SUBTYPE_FULL;
}

bool VM_Backup::is_incremental_backup() const {
  return params_.backup_type == corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL;
}

std::string VM_Backup::bset_uuid_text() const {
  return corvanta::uuid_from_bytes(bset_uuid_);
}

bool VM_Backup::fail(const std::string& reason) {
  // First reason wins: a later call leaves error_ unchanged. The constant false lets callers write
  // "return fail(...)".
  if (error_.empty()) error_ = reason;
  return false;
}

bool VM_Backup::backup(json_spirit::Value& result) {
  bool success = false;
  // A failed init gets only a generic reason; a more specific one already given to fail() inside
  // init_i() is kept instead.
  if (!init()) {
    fail("the backup could not start (see the servant log)");
  } else if (!check_backup_condition()) {
    // reason noted by the check
  } else {
    // Runs before the residual clean-up because delete_residual_snapshots() keeps the parent
    // snapshot only if the run is still incremental after this call.
    change_backup_type();
    // The result is ignored: a failed clean-up raises an alert but does not stop the backup.
    delete_residual_snapshots();
    if (create_snapshot()) {
      // The catalog is committed only when every disk was written, because of the short-circuit
      // &&.
      success = backup_disks() && save_catalog();
    }
  }
  // cleanup() needs the outcome: a failed run also deletes its stored pieces and its snapshot.
  cleanup(success);
  end_progress(success);
  fill_result(success, result);
  return success;
}

void VM_Backup::fill_result(bool success, json_spirit::Value& result) {
  // The sizes are read from the atomics that the worker threads updated; no worker runs any more
  // at this point.
  json_spirit::Object r = result_record(success, vm_, vm_id_, storage_size_.load(),
                                        source_size_.load(), set_size_.load());
  r.set("backup_type", static_cast<int>(params_.backup_type));
  if (success) {
    r.set("set_uuid", bset_uuid_text());
  } else {
    r.set("error",
          error_.empty() ? std::string("the backup failed (see the servant log)") : error_);
  }
  result = json_spirit::Value(std::move(r));
}

bool VM_Backup::init_i() {
  if (!service_.query_domain(vm_id_, vm_)) {
    VLOG_ERROR("Failed to query domain %s.\n", vm_id_.c_str());
    return fail("machine " + vm_id_ + " could not be read from CNware");
  }
  // A failed sync aborts the run, because the disk and pool fields read below come from vm_.
  if (!sync_domain_data(vm_id_, vm_, true, true)) return fail("CNware could not sync the machine");
  // The progress record is keyed by the job definition id and the machine id.
  if (progress_.open_record(params_.def_id, vm_id_, O_RDWR | O_CLOEXEC, 0750) != 0) {
    VLOG_ERROR(
        "Failed to start progress reporter: unable to open shared memory '%s' for VM '%s'.\n",
        params_.def_id.c_str(), vm_id_.c_str());
    return fail("the progress record of the job could not be opened");
  }
  // progress_put() and progress_add() dereference progress_ from here on, including on the worker
  // threads.
  if (!VELO_CHECK_MSG(progress_, "progress_ is NULL")) return false;
  progress_put(progress_->state, VM_Progress_Info::STATE_RUNNING);
  progress_put(progress_->start_time, time(nullptr));
  // Disks come first; init_snapshot() only reads vm_.disks, but a disk that cannot be backed up
  // ends init before any snapshot implementation is made.
  return init_disks() && init_snapshot();
}

// Fills the pool cache that check_backup_condition() later needs for its space check. On the first
// disk that fails, it stops and keeps the Disk_Backups built so far, which cleanup() still visits.
bool VM_Backup::init_disks() {
  for (const Disk& disk : vm_.disks) {
    if (!init_pool_cache(disk.storage_pool_id))
      return fail("storage pool " + disk.storage_pool_id + " could not be read from CNware");
    // source_size_ sums the disks' capacities, not their allocation.
    source_size_ += disk.capacity;
    std::unique_ptr<Disk_Backup> d = Disk_Backup::make(*this, disk);
    if (!d || !d->init()) {
      VLOG_ERROR("Failed to create backup task for disk '%s'.\n", disk.vol_id.c_str());
      return fail("disk " + disk.vol_id + " cannot be backed up");
    }
    disk_backups_.push_back(std::move(d));
  }
  progress_put(progress_->virtual_disk_count, disk_backups_.size());
  return true;
}

// Internal only when every disk lies in a distributed pool. For example, two distributed disks and
// one local disk give EXTERNAL. A machine with no disks stays INTERNAL.
bool VM_Backup::init_snapshot() {
  Snapshot_Type kind = Snapshot_Type::INTERNAL;
  for (const Disk& disk : vm_.disks)
    if (disk.storage_pool_type != Storage_Pool_Type::DISTRIBUTE) kind = Snapshot_Type::EXTERNAL;
  snapshot_impl_ = Snapshot_Impl::make(vm_, service_, kind);
  // The kind is kept apart from the implementation so detach_residual_volumes() can act only for
  // external snapshots.
  snapshot_impl_kind_ = kind;
  if (!VELO_CHECK_NOTNULL(snapshot_impl_)) return fail("internal error (see the servant log)");
  return true;
}

// Looks at the Disk_Backups actually built, not at vm_.disks.
bool VM_Backup::has_rbd_disk() const {
  for (const auto& d : disk_backups_)
    if (d->disk().storage_pool_type == Storage_Pool_Type::DISTRIBUTE) return true;
  return false;
}

bool VM_Backup::check_backup_condition() {
  if (vm_.status != VM_Status::RUNNING && vm_.status != VM_Status::CLOSED) {
    alerter_.failed_backup_due_vm_status(vm_.name, static_cast<unsigned>(vm_.status));
    VLOG_ERROR("Invalid status %d of VM %s.\n", static_cast<int>(vm_.status), vm_.name.c_str());
    return fail("the machine is neither running nor shut off (status " +
                std::to_string(static_cast<int>(vm_.status)) + ")");
  }
  // raw counts RAW disks, distributed counts disks in distributed pools, and needed sums each
  // pool's allocation over the machine's disks.
  int raw = 0, distributed = 0;
  std::map<std::string, uint64_t> needed;
  for (const Disk& disk : vm_.disks) {
    if (disk.shareable || disk.is_encrypt || !disk.status) {
      VLOG_ERROR("Invalid disk %s of VM %s.\n", disk.vol_id.c_str(), vm_.name.c_str());
      return fail("disk " + disk.vol_id + " is shareable, encrypted or disabled");
    }
    if (disk.driver_type != Vol_Format::QCOW2 && disk.driver_type != Vol_Format::RAW) {
      VLOG_ERROR("Unexpected disk driver type %d, volume id %s.\n",
                 static_cast<int>(disk.driver_type), disk.vol_id.c_str());
      return fail("disk " + disk.vol_id + " has an unsupported format");
    }
    if (disk.driver_type == Vol_Format::RAW) ++raw;
    if (disk.storage_pool_type == Storage_Pool_Type::DISTRIBUTE) ++distributed;
    needed[disk.storage_pool_id] += disk.allocation;
  }
  // With distributed disks present, the RAW count must equal the distributed count. For example,
  // two distributed disks of which one is QCOW2 give raw=1 against distributed=2, and the machine
  // is refused.
  if (distributed > 0 && raw != distributed) {
    alerter_.failed_backup_due_mix_type(vm_.name);
    VLOG_ERROR("Unable to backup mixed type disks.\n");
    return fail("the machine mixes disk types that cannot be backed up together");
  }
  // Disks in distributed pools are read from their RBD snapshots, which only
  // an internal snapshot makes; a machine that also has other disks would
  // get an external snapshot, which leaves its RBD disks unreadable. Refuse
  // it before anything is made.
  if (distributed > 0 && static_cast<size_t>(distributed) != vm_.disks.size()) {
    alerter_.failed_backup_due_mix_type(vm_.name);
    VLOG_ERROR(
        "Unable to backup VM %s: its disks in distributed pools cannot be read from an "
        "external snapshot, which its other disks need.\n",
        vm_.name.c_str());
    return fail(
        "the machine has disks both in distributed (Ceph) pools and in other pools; one "
        "snapshot cannot serve both");
  }
  // Each pool must still keep its reserve after the snapshot has taken the disks' allocation. A
  // reserve of 0 bytes or 0 percent disables that test.
  for (const auto& need : needed) {
    auto it = storage_pool_cache_.find(need.first);
    // Pools reach the cache through init_disks(); a pool missing from it was not read.
    if (it == storage_pool_cache_.end()) {
      VLOG_ERROR("Unknown storage pool id %s of CNware.\n", need.first.c_str());
      return fail("storage pool " + need.first + " is unknown to CNware");
    }
    const Storage_Pool& pool = it->second;
    // Clamped at 0 when the need exceeds the free space, so the subtraction cannot wrap.
    uint64_t remaining = pool.available > need.second ? pool.available - need.second : 0;
    bool enough = true;
    // The free space left must be strictly greater than the byte reserve.
    if (params_.storage_reserved_bytes != 0 && !(remaining > params_.storage_reserved_bytes))
      enough = false;
    // The test is remaining*100 > capacity*percent, computed in 128 bits so neither product
    // overflows. For example, capacity 1000 GiB, 10 percent and remaining 50 GiB give 5000 against
    // 10000, and the pool has not enough space.
    if (enough && params_.storage_reserved_percent != 0 &&
        !(static_cast<unsigned __int128>(remaining) * 100 >
          static_cast<unsigned __int128>(pool.capacity) * params_.storage_reserved_percent))
      enough = false;
    if (!enough) {
      alerter_.failed_backup_due_space(vm_.name, need.first);
      VLOG_ERROR("Failed to backup VM %s due to pool %s has not enough space.\n", vm_.name.c_str(),
                 need.first.c_str());
      return fail("storage pool " + need.first + " has not enough free space for the snapshot");
    }
  }
  return true;
}

// A full backup is left as is. For an incremental, the first failed test switches the run to full,
// with an alert naming the cause. The tests run in this order: a distributed disk, a base set,
// unchanged disks, the parent snapshot. get_base_set() fills last_bset_ on the way, and later
// steps read it.
void VM_Backup::change_backup_type() {
  if (is_full_backup()) return;
  auto to_full = [this] { params_.backup_type = corvanta::JOB_DEFINITION_SUBTYPE_FULL; };
  if (!has_rbd_disk()) {
    VLOG_WARNING("Can not find distribute pool's disk of %s, perform full backup instead\n",
                 vm_id_.c_str());
    alerter_.change_full_due_disk_type(vm_.name);
    return to_full();
  }
  if (!get_base_set()) {
    VLOG_WARNING("Can not find prior backup set for VM %s, perform full backup instead\n",
                 vm_id_.c_str());
    alerter_.change_full_due_bset(vm_.name);
    return to_full();
  }
  if (!check_disk_difference()) {
    VLOG_WARNING("Disk info of VM %s changed, perform full backup instead\n", vm_id_.c_str());
    alerter_.change_full_due_disk_change(vm_.name);
    return to_full();
  }
  const std::string& snap = last_bset_.snapshot_name;
  // A base set that recorded no snapshot name skips the parent snapshot test.
  if (!snap.empty() && !snapshot_impl_->is_last_snapshot(snap)) {
    VLOG_WARNING("Lack previous snapshot %s of VM %s, perform full backup instead\n", snap.c_str(),
                 vm_id_.c_str());
    alerter_.change_full_due_lack_snapshot(vm_.name, snap);
    return to_full();
  }
}

// Asks the catalog's "cnware"/"catalogs" view for the newest set of this machine, sorted by
// backup_start_time with limit 1. With limit 1, back() is that single set.
bool VM_Backup::get_base_set() {
  corvanta::RESTful_Catalog_Operator catalog(params_.backupd_host, params_.backupd_port,
                                             params_.backupd_ssl, params_.access_key, -1,
                                             params_.max_reconnect_secs);
  json_spirit::Object query;
  query.set("resource_uuid", params_.resource_uuid);
  query.set("host_uuid", params_.host_uuid);
  query.set("vm_id", vm_id_);
  query.set("order", "desc");
  query.set("sort", "backup_start_time");
  query.set("limit", 1);
  json_spirit::Array sets;
  if (!catalog.get_view("cnware", "catalogs", query, sets) || sets.empty() ||
      sets.back().type() != json_spirit::obj_type) {
    VLOG_ERROR("Can't create incrementally backup job: No such a base full backup exist.\n");
    return false;
  }
  return load_backup_set(sets.back().get_obj(), last_bset_);
}

// Compares the count, then matches each current disk by vol_id against the base set's size and
// dev. It walks the whole list so every difference is logged. A disk present only in the base set
// is caught by the count alone.
bool VM_Backup::check_disk_difference() {
  bool same = last_bset_.disks.size() == vm_.disks.size();
  for (const Disk& disk : vm_.disks) {
    auto it =
        std::find_if(last_bset_.disks.begin(), last_bset_.disks.end(),
                     [&](const CNware_Backup_Set::Disk& d) { return d.vol_id == disk.vol_id; });
    if (it == last_bset_.disks.end()) {
      VLOG_ERROR("Disk %s is not founded in base set.\n", disk.vol_id.c_str());
      same = false;
    } else if (it->size != disk.capacity || it->dev != disk.dev) {
      VLOG_ERROR("Disk %s is different from base set: (%Q, %s), now (%Q, %s).\n",
                 disk.vol_id.c_str(), static_cast<uint64_t>(it->size), it->dev.c_str(),
                 static_cast<uint64_t>(disk.capacity), disk.dev.c_str());
      same = false;
    }
  }
  return same;
}

void VM_Backup::detach_residual_volumes() {
  const std::string& agent = params_.agent_vm_id;
  // Only an external snapshot leaves volumes on the agent machine, so nothing else is scanned.
  if (agent.empty() || !snapshot_impl_ || snapshot_impl_kind_ != Snapshot_Type::EXTERNAL) return;
  std::vector<Disk> attached;
  if (!service_.list_domain_disks(agent, attached)) return;
  // Attaching and detaching go through the same named lock file that the disk backups use, so this
  // does not race their mount steps.
  Mount_Helper helper("cnware_process.lock", General_Disk_Backup::LOCK_RETRY_INTERVAL,
                      General_Disk_Backup::LOCK_RETRY_TIMEOUT);
  for (const Disk& a : attached) {
    // Matching uses the last path component of the attached file against each machine disk's
    // residual prefix, so volumes of other machines are left alone.
    std::string::size_type slash = a.source_file.rfind('/');
    std::string name = slash == std::string::npos ? a.source_file : a.source_file.substr(slash + 1);
    bool ours = std::any_of(vm_.disks.begin(), vm_.disks.end(), [&](const Disk& d) {
      return !d.source_file.empty() && Extern_Snapshot::is_residual_name(
                                           Extern_Snapshot::residual_prefix(d.source_file), name);
    });
    if (!ours) continue;
    VLOG_WARNING("Detaching residual snapshot volume '%s' from the agent machine %s.\n",
                 name.c_str(), agent.c_str());
    // act() retries under the lock until it succeeds, times out or the job is cancelled. A failure
    // is only logged.
    if (!helper.act(
            [&] {
              return service_.delete_domain_disk(agent, a.vol_id, Delete_Disk_Type::UNMOUNT_DISK);
            },
            [this] { return is_canceled(); }))
      VLOG_ERROR("Failed to umount '%s' from VM '%s'.\n", a.vol_id.c_str(), agent.c_str());
  }
}

bool VM_Backup::delete_residual_snapshots() {
  // Volumes a killed run left attached count as in use and would be kept.
  detach_residual_volumes();
  std::vector<std::string> keep;
  // Only an incremental run keeps its parent. A run that change_backup_type() turned into a full
  // also deletes the old parent.
  if (!last_bset_.snapshot_name.empty() && is_incremental_backup())
    keep.push_back(last_bset_.snapshot_name);
  if (snapshot_impl_->del_all(keep)) return true;
  alerter_.failed_clean_residual_snapshot(vm_.name);
  return false;
}

bool VM_Backup::create_snapshot() {
  // For example "Corvanta-full-1700000000", a name that Snapshot_Name::parse() later recognises as
  // this module's own.
  std::string name = Snapshot_Name().subtype(params_.backup_type).stamp(time(nullptr)).str();
  snapshot_val_ = snapshot_impl_->create(name, {});
  if (!snapshot_val_) {
    alerter_.failed_create_snapshot(vm_.name, name);
    VLOG_ERROR("Failed to create snapshot %s for vm %s", name.c_str(), vm_.name.c_str());
    return fail("CNware could not make the snapshot " + name);
  }
  // Each disk backup is pointed at its part of the new snapshot; the first disk that cannot read
  // it stops the loop.
  for (auto& d : disk_backups_)
    if (!d->apply_snapshot(snapshot_val_))
      return fail("the snapshot of disk " + d->disk().vol_id + " cannot be read");
  return true;
}

// Every disk is prepared before any chunk is written, stopping at the first failure. post_backup()
// then runs on every disk, including those never prepared.
bool VM_Backup::backup_disks() {
  bool ok = true;
  for (auto& d : disk_backups_) {
    if (!d->prepare_backup()) {
      ok = fail("disk " + d->disk().vol_id + " could not be attached to the agent machine");
      break;
    }
  }
  if (ok) ok = backup_chunks();
  for (auto& d : disk_backups_) d->post_backup();
  return ok;
}

bool VM_Backup::backup_chunks() {
  Chunk_Scheduler scheduler(1024);
  if (!scheduler.enable_owner_limit(params_.parallel_disks_per_vm) ||
      !scheduler.enable_retry(params_.retries, params_.retry_interval) ||
      !scheduler.register_stop_callback([this] { return is_canceled(); }))
    return fail("internal error (see the servant log)");
  int count = enqueue_chunks(scheduler);
  // A count of 0 means no disks. A negative count means enqueue_chunks() already called fail(),
  // and passing error_ back keeps that reason.
  if (count <= 0) return fail(count == 0 ? "the machine has no disks" : error_);
  // workers = min(max(disks per machine, workers per disk), chunks). For example, 2 and 4 with 3
  // chunks give 3 workers.
  int workers = std::min<int>(
      std::max<int>(params_.parallel_disks_per_vm, params_.parallel_workers_per_disk), count);
  VLOG_INFO("Activating %d worker(s) to backup VM '%s', chunks count %d ...\n", workers,
            vm_.name.c_str(), count);
  if (!scheduler.activate(workers,
                          [this](const Disk_Backup::Chunk_var& c) { return backup_chunk(c); }) ||
      !scheduler.wait())
    return fail("internal error (see the servant log)");
  unsigned done = succeeded_chunk_count_.load();
  VLOG_INFO("VM '%s' backup completed, chunks %d/%d succeeded.\n", vm_.name.c_str(),
            static_cast<int>(done), count);
  // Success means that every enqueued chunk reported success; a skipped or failed chunk makes the
  // counts differ.
  if (done == static_cast<unsigned>(count)) return true;
  if (is_canceled()) return fail("the job was cancelled");
  return fail(error_.empty() ? "some disk data could not be stored (see the servant log)" : error_);
}

// Returns -1 after calling fail(). chunks_ keeps every chunk for save_catalog(), and total_bytes
// in the progress record grows by each chunk's size.
int VM_Backup::enqueue_chunks(Chunk_Scheduler& scheduler) {
  int count = 0;
  for (auto& d : disk_backups_) {
    Disk_Backup::Chunks chunks;
    if (!d->partition_to_chunks(chunks)) {
      fail("the data to save of disk " + d->disk().vol_id + " could not be found");
      return -1;
    }
    for (const auto& c : chunks) {
      if (!scheduler.enqueue_task(c, c->owner(), 0, c->name())) {
        fail("internal error (see the servant log)");
        return -1;
      }
      progress_add(progress_->total_bytes, c->total_bytes);
      chunks_.push_back(c);
      ++count;
    }
  }
  return count;
}

// Runs on a worker thread. After any failure, the remaining chunks are skipped and counted as
// failed. A code other than SUCCESS or FAILED goes back to the scheduler without touching the
// counters or the flag.
Task_Base::Error VM_Backup::backup_chunk(const Disk_Backup::Chunk_var& chunk) {
  if (!VELO_CHECK_NOTNULL(chunk)) return Task_Base::CODE_FAILED;
  Task_Base::Error rc = Task_Base::CODE_FAILED;
  if (has_failed()) {
    VLOG_INFO("Chunk %d of %s of VM '%s' backup canceled due to previous failure.\n",
              static_cast<int>(chunk->index), chunk->disk_backup.disk().vol_id.c_str(),
              vm_.name.c_str());
  } else {
    rc = chunk->disk_backup.backup(*chunk);
    if (rc == Task_Base::CODE_SUCCESS) {
      ++succeeded_chunk_count_;
      storage_size_ += chunk->storage_bytes.load();
      set_size_ += chunk->total_bytes;
      // last_success marks a disk's final chunk, so each disk is counted once as processed.
      if (chunk->last_success) progress_add(progress_->processed_virtual_disk_count, 1);
    }
  }
  if (rc == Task_Base::CODE_FAILED) any_disk_failed_ = true;
  return rc;
}

bool VM_Backup::save_catalog() {
  CNware_Backup_Set set;
  set.set_machine(vm_);
  // The snapshot name is recorded only with distributed disks; that is the name
  // change_backup_type() and delete_residual_snapshots() read from the next base set.
  if (has_rbd_disk()) set.snapshot_name = snapshot_impl_->extract_key(snapshot_val_);
  for (const auto& d : disk_backups_) set.disks.emplace_back(d->disk(), d->disk_snapshot());
  std::vector<Tag> tags;
  if (service_.list_tags_associated_resource(vm_.id, "VM", tags)) {
    for (const Tag& tag : tags) set.aggregates.emplace_back(tag);
  } else {
    VLOG_WARNING("Failed to get tags of VM %s.\n", vm_.name.c_str());
    alerter_.ignore_tags_on_fail(vm_.name);
  }

  std::string uuid = bset_uuid_text();
  set.uuid = uuid;
  set.type = corvanta::job_def_subtype_to_string(params_.backup_type);
  set.uri = params_.host_uuid;
  set.host_uuid = params_.host_uuid;
  if (job_act_) {
    set.uid = corvanta::uuid_from_bytes(job_act_->uid);
    set.job_id = corvanta::uuid_from_bytes(job_act_->id);
  }
  set.start_time = start_time_;
  set.def_id = params_.def_id;
  set.resource_uuid = params_.resource_uuid;
  set.resource_name = vm_.name;
  set.resource_id = vm_.id;
  // A full backup starts a new chain named by its own uuid and is its own base. An incremental
  // inherits the chain and points to its parent.
  set.incarnation = is_full_backup() ? uuid : last_bset_.incarnation;
  set.base_uuids = {is_full_backup() ? uuid : last_bset_.uuid};
  set.size = static_cast<int64_t>(set_size_.load());
  set.source_size = static_cast<int64_t>(source_size_.load());

  std::string pool_uuid;
  try {
    // All four keys are required; a missing one throws and fails the commit before anything is
    // sent.
    set.name = json_spirit::object_get_str_or_throw(params_.catalog, "name");
    set.agent = json_spirit::object_get_str_or_throw(params_.catalog, "agent");
    set.instance_version =
        json_spirit::object_get_str_or_throw(params_.catalog, "instance_version");
    pool_uuid = json_spirit::object_get_str_or_throw(params_.catalog, "pool_uuid");
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to extract catalog from params: %s\n", e.what());
    return fail("the job's catalog parameters are incomplete");
  }
  for (const auto& c : chunks_) {
    // Chunks with no bytes become no piece.
    if (c->total_bytes == 0) continue;
    corvanta::Backup_Piece piece;
    piece.path = c->remote_path;
    piece.size = c->total_bytes;
    piece.object = c->disk_backup.disk().vol_id;
    set.pieces.push_back(std::move(piece));
  }
  set.add_storage(pool_uuid, storage_size_.load(), json_spirit::Object{{"code_name", "reborn"}});
  set.end_time = time(nullptr);
  corvanta::RESTful_Catalog_Operator catalog(params_.backupd_host, params_.backupd_port,
                                             params_.backupd_ssl, params_.access_key, -1,
                                             params_.max_reconnect_secs);
  if (!catalog.commit(set, true)) {
    VLOG_ERROR("Failed to commit catalog for CNware VM '%s'.\n", vm_.name.c_str());
    return fail("the backup set could not be committed to the catalog: " + catalog.error());
  }
  return true;
}

// Connects once to the job's storage pool and removes every non-empty piece path of every disk. A
// failed removal is only logged; false only means the pool could not be reached.
bool VM_Backup::delete_residual_backup_pieces() {
  corvanta::Client_IO_Ex io;
  if (!io.connect(params_.pool_url, params_.client_io_opts)) {
    VLOG_ERROR("Failed to connect to storage pool '%s': %s\n", params_.pool_url.c_str(),
               io.error().c_str());
    return false;
  }
  for (auto& d : disk_backups_) {
    for (const std::string& path : d->pieces()) {
      if (path.empty()) continue;
      VLOG_INFO("Deleting residual backup piece '%s%s' ...\n", params_.pool_url.c_str(),
                path.c_str());
      if (!io.remove(path))
        VLOG_ERROR("Failed to delete residual backup piece '%s%s': %s\n", params_.pool_url.c_str(),
                   path.c_str(), io.error().c_str());
    }
  }
  return true;
}

void VM_Backup::cleanup(bool success) {
  // Stored pieces are removed before the disks' own clean-up.
  if (!success) delete_residual_backup_pieces();
  for (auto& d : disk_backups_) d->cleanup(success);
  if (snapshot_val_.is_external() && !sync_domain_data(vm_id_, vm_, false, false))
    VLOG_ERROR("Failed to sync domain with external snapshot: VM %s.\n", vm_id_.c_str());
  // External snapshots are always deleted. An internal one survives only a successful run with
  // reserve_snapshot set, as the base of the next incremental.
  bool drop =
      snapshot_val_ && (!success || !params_.reserve_snapshot || snapshot_val_.is_external());
  if (drop && snapshot_impl_ && !snapshot_impl_->del(snapshot_val_)) {
    std::string key = snapshot_impl_->extract_key(snapshot_val_);
    alerter_.failed_delete_snapshot(vm_.name, static_cast<int>(snapshot_val_.type()), key);
    VLOG_ERROR("Failed to delete snapshot %s of %s.\n", key.c_str(), vm_.name.c_str());
  }
  // After a successful incremental, the new snapshot replaces the parent as the next base. A
  // parent name exists only when distributed disks were present, so the alert reports the internal
  // type.
  if (success && is_incremental_backup() && !last_bset_.snapshot_name.empty()) {
    const std::string& parent = last_bset_.snapshot_name;
    if (!snapshot_impl_->del(parent)) {
      alerter_.failed_delete_snapshot(vm_.name, static_cast<int>(Snapshot_Type::INTERNAL), parent);
      VLOG_ERROR("Failed to delete parent snapshot %s of %s.\n", parent.c_str(), vm_.name.c_str());
    }
  }
}

}  // namespace cnware

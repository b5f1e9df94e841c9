// Servant_Base<P>: what one machine run in a servant process needs, shared by
// the machine backup and the machine restore: the CNware session, the alert
// writer, a copy of the servant parameters P, the job activity record
// (read for cancellation) and the machine's progress record (opened by the
// subclass), a cache of CNware storage pools, the Ceph configurations of the
// platform's RBD stores, and one failure flag.
//
// One object serves one request. init() runs on the request's thread;
// is_canceled(), has_failed() and notify_progress() are called from any
// number of worker threads at once; the caches are filled before the
// workers start and only read afterwards.
#pragma once

#include "host/framework/job.h"
#include "host/framework/job_activity.h"
#include "host/log.h"
#include "json/update.h"
#include "module/client/api_service.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/storage_pool.h"
#include "module/client/dto/storage_store.h"
#include "module/common/stor_info.h"
#include "module/job/vm_progress_info.h"
#include "module/models/task/task_base.h"
#include "module/servant/alerter.h"
#include "module/servant/ceph_conf.h"

#include <atomic>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace cnware {

using Storage_Pool_Cache = std::map<std::string, Storage_Pool>;

template <typename P>
class Servant_Base {
 public:
  explicit Servant_Base(const P& params) : params_(params) {}
  // Members go in reverse order: Ceph configurations, pools, the progress
  // and job records, the parameters, the alerter, the CNware session.
  virtual ~Servant_Base() = default;
  Servant_Base(const Servant_Base&) = delete;
  Servant_Base& operator=(const Servant_Base&) = delete;

  // The start-up sequence, then init_i(); true only if every step succeeded.
  bool init() {
    start_time_ = time(nullptr);
    if (job_act_.open(params_.def_id, false, true, 0750) != 0) {
      VLOG_ERROR("Failed to open job activity %s.\n", params_.def_id.c_str());
      return false;
    }
    if (!service_.init(params_.login)) {
      VLOG_ERROR("Failed to init CNware api service.\n");
      return false;
    }
    if (!init_ceph_cache()) {
      VLOG_ERROR("Failed to init ceph config cache.\n");
      return false;
    }
    if (!alerter_.open(params_.backupd_host, params_.backupd_port, params_.backupd_ssl,
                       params_.access_key, -1, -1)) {
      VLOG_ERROR("Failed to open alerter.\n");
      return false;
    }
    alerter_.bind_job(&job_act_, params_.job_revision, params_.host_uuid, params_.resource_uuid,
                      params_.def_id);
    return init_i();
  }

  // True once the job is being cancelled, or aborted.
  bool is_canceled() const {
    if (!job_act_) return false;
    return corvanta::job_state_is_canceled(__atomic_load_n(&job_act_->state, __ATOMIC_RELAXED));
  }
  bool has_failed() const { return any_disk_failed_.load(); }

  // Adds n processed bytes to the machine's progress; false when the run
  // should stop (cancelled, or some chunk or piece failed for good).
  bool notify_progress(uint64_t n) {
    if (progress_) __atomic_add_fetch(&progress_->processed_bytes, n, __ATOMIC_RELAXED);
    return !(is_canceled() || has_failed());
  }

  API_Service& service() { return service_; }
  const P& params() const { return params_; }
  Storage_Pool_Cache& pool_cache() { return storage_pool_cache_; }
  const Ceph_Stor_Conf& ceph_cache() const { return ceph_cache_; }
  Alerter& alerter() { return alerter_; }
  time_t start_time() const { return start_time_; }

  // Makes sure the storage pool is in the cache (queried once per run).
  bool init_pool_cache(const std::string& pool_id) {
    if (storage_pool_cache_.count(pool_id)) return true;
    Storage_Pool pool;
    if (!service_.query_storage_pool(pool_id, pool)) {
      VLOG_ERROR("Failed to init storage pool '%s'.\n", pool_id.c_str());
      return false;
    }
    storage_pool_cache_.emplace(pool_id, std::move(pool));
    return true;
  }

  // The Ceph configuration of every RBD store of the platform.
  bool init_ceph_cache() {
    std::vector<Storage_Store> stores;
    if (!service_.list_storage_stores_by_type(Query_Store_Type::RBD, stores)) {
      VLOG_ERROR("Failed to list ceph storage stor.\n");
      return false;
    }
    for (const Storage_Store& store : stores) {
      if (ceph_cache_.count(store.id)) continue;
      const char* auth = store.chap ? "cephx" : "none";
      Ceph_Conf conf;
      conf.conf.set("auth_cluster_required", auth);
      conf.conf.set("auth_service_required", auth);
      conf.conf.set("auth_client_required", auth);
      conf.conf.set("mon_host", store.ip);
      conf.client_id = "admin";
      for (const Stor_Info& info : params_.ceph_storages) {
        if (info.uuid != store.id) continue;
        if (!info.password.empty()) conf.conf.set("key", info.password);
        json_spirit::update_json(conf.conf, info.extended_attrs, 0);
        conf.client_id = info.username;
        break;
      }
      ceph_cache_.emplace(store.id, std::move(conf));
    }
    return true;
  }

  // Asks CNware to resynchronise the machine's data: always, or with check
  // only when a disk file is a snapshot overlay (".s." name); with update
  // the machine is read again into vm afterwards.
  bool sync_domain_data(const std::string& vm_id, Domain& vm, bool check, bool update) {
    bool needed = !check;
    if (check) {
      for (const Disk& disk : vm.disks) {
        std::string::size_type slash = disk.source_file.rfind('/');
        std::string base =
            slash == std::string::npos ? disk.source_file : disk.source_file.substr(slash + 1);
        if (base.compare(0, 3, ".s.") == 0) {
          needed = true;
          break;
        }
      }
    }
    if (needed) {
      VLOG_DEBUG("VM %s will be synced.\n", vm_id.c_str());
      if (!service_.sync_domains({vm_id})) {
        VLOG_ERROR("Failed to sync domain data, VM %s.\n", vm_id.c_str());
        return false;
      }
    }
    if (!needed || !update) return true;
    VLOG_DEBUG("VM %s will be updated after sync.\n", vm_id.c_str());
    if (!service_.query_domain(vm_id, vm)) {
      VLOG_ERROR("Failed to update domain data, VM %s.\n", vm_id.c_str());
      return false;
    }
    return true;
  }

 protected:
  // The subclass's own start-up.
  virtual bool init_i() = 0;

  // Ends the machine's progress record: COMPLETED or FAILED, and the time.
  void end_progress(bool success) {
    if (!progress_) return;
    progress_put(progress_->state,
                 success ? VM_Progress_Info::STATE_COMPLETED : VM_Progress_Info::STATE_FAILED);
    progress_put(progress_->end_time, time(nullptr));
  }

  // The keys of a machine's result that the job reads for every run: the
  // byte counts, the machine (vm, or vm_id when it was never read), the
  // times and the code.
  json_spirit::Object result_record(bool success, const Domain& vm, const std::string& vm_id,
                                    uint64_t stored, uint64_t size, uint64_t set_size) const {
    json_spirit::Object r;
    r.set("storaged_size", stored);
    r.set("size", size);
    r.set("set_size", set_size);
    r.set("host_id", vm.host_id);
    r.set("host", vm.host_name);
    r.set("name", vm.name);
    r.set("vm_id", vm.id.empty() ? vm_id : vm.id);
    r.set("start_time", static_cast<int64_t>(start_time_));
    r.set("end_time", static_cast<int64_t>(time(nullptr)));
    r.set("code", success ? Task_Base::CODE_SUCCESS : Task_Base::CODE_FAILED);
    return r;
  }

  time_t start_time_ = 0;
  API_Service service_;
  Alerter alerter_;
  P params_;
  corvanta::Job_Activity_Handle job_act_;
  VM_Progress_Info_Handle progress_;
  Storage_Pool_Cache storage_pool_cache_;
  Ceph_Stor_Conf ceph_cache_;
  std::atomic<bool> any_disk_failed_{false};
};

}  // namespace cnware

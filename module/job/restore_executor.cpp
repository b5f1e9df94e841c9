/*
 * Runs a CNware restore job on the host side and hands the per-machine work to servants. init()
 * fills the storage pool cache and the resource's protected flag. resolve_options() turns the job
 * options and definition into params_. resolve_entries() loads each entry, fetches its backup set,
 * creates the target machine for a machine restore, and weighs the entry in mount slots.
 * execute_i() queues one servant task per entry and runs the servants with a progress reporter.
 * Machines created here stay in a mutex-guarded residual set until their servant succeeds, and
 * finish() deletes whatever remains.
 */
#include "module/job/restore_executor.h"

#include "host/framework/host_manager.h"
#include "host/framework/path_conf.h"
#include "host/framework/sdk_loader.h"
#include "host/log.h"
#include "host/storage/alert.h"
#include "host/storage/json_client.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"
#include "json/read_write.h"
#include "module/common/utils.h"
#include "module/job/mount_limit_manager.h"
#include "module/job/progress_reporter.h"
#include "module/job/utils.h"
#include "module/models/task/task_base.h"
#include "module/velo/check.h"

#include <algorithm>
#include <cstdio>

namespace cnware {

namespace js = json_spirit;

namespace {

const char* yes_no(bool b) {
  return b ? "Yes" : "No";
}

// Returns the text after the last slash: "/iso/a.iso" gives "a.iso". A path without a slash comes
// back whole.
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs fn when the scope ends, whatever the way out.
template <typename F>
class Scope_Exit {
 public:
  explicit Scope_Exit(F fn) : fn_(std::move(fn)) {}
  ~Scope_Exit() { fn_(); }
  // Not copyable, so fn runs once, from the single object.
  Scope_Exit(const Scope_Exit&) = delete;
  Scope_Exit& operator=(const Scope_Exit&) = delete;

 private:
  F fn_;
};

}  // namespace

Restore_Executor::Restore_Executor(corvanta::Job* job) : Executor(job) {}

Restore_Executor::~Restore_Executor() = default;

// Appends the local time as _YYYYmmdd_HHMMSS, a 15-character stamp that fits the 32-byte buffer.
// For example, "web" becomes "web_" plus the stamp.
std::string Restore_Executor::timestamped_name(const std::string& name, time_t now) {
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return name + "_" + buf;
}

// Example: a set with disks on pools A, B, A, where only B is distributed, weighs 2 when the entry
// lists no volumes. An entry with one volume targeted at a non-distributed pool and one untargeted
// volume whose disk sits on B weighs 1.
uint64_t Restore_Executor::entry_weight(const CNware_Backup_Set& set, const Restore_Entry& entry,
                                        const std::map<std::string, Storage_Pool>& pools) {
  // A disk mounts on the agent machine unless its pool is distributed.
  auto mounted_in = [&](const std::string& pool_id) {
    auto p = pools.find(pool_id);
    // A pool missing from the cache counts as not mounted.
    return p != pools.end() && p->second.type != Storage_Pool_Type::DISTRIBUTE;
  };
  uint64_t weight = 0;
  if (entry.volumes.empty()) {
    for (const CNware_Backup_Set::Disk& d : set.disks)
      if (mounted_in(d.storage_pool_id)) ++weight;
    return weight;
  }
  for (const Volume_Entry& v : entry.volumes) {
    if (v.tgt) {
      // An explicit target decides by its own pool type, not by the cache.
      if (v.tgt->storage_pool_type != Storage_Pool_Type::DISTRIBUTE) ++weight;
      continue;
    }
    // Without a target the disk goes to a volume of its own pool (a new one,
    // or itself on a distributed pool): its pool decides.
    for (const CNware_Backup_Set::Disk& d : set.disks)
      if (d.vol_id == v.src_id && mounted_in(d.storage_pool_id)) ++weight;
  }
  return weight;
}

bool Restore_Executor::init() {
  if (!Executor::init()) return false;
  std::vector<Storage_Pool> pools;
  if (!service_.list_storage_pools(pools)) {
    VLOG_ERROR("Failed to init CNware storage pool cache.\n");
    return false;
  }
  for (Storage_Pool& p : pools) {
    // The id is copied before p is moved. In the subscript, p.id would be read after the move,
    // because the right side of an assignment is evaluated first.
    std::string id = p.id;
    storage_pool_cache_[id] = std::move(p);
  }
  // Needed before entries are resolved, since the flag refuses disk restores and overwrites.
  if (!read_protected_flag(src_->id())) {
    VLOG_ERROR("Failed to get CNware protected flag.\n");
    return false;
  }
  return true;
}

bool Restore_Executor::read_protected_flag(const std::string& resource_uuid) {
  if (!VELO_CHECK_MSG(!resource_uuid.empty(), "resource_uuid is empty")) return false;
  // Reset first, so a failed query leaves the flag false.
  protected_flag_ = false;
  js::Value reply;
  if (!corvanta::Upstream_JSON_RESTful_Client::instance().get(
          "/d2/r/v2/resources", js::Object{{"uuid", resource_uuid}}, &reply)) {
    VLOG_ERROR("Failed to get resource state from backupd.\n");
    return false;
  }
  try {
    // Any object row whose flags array holds the string "protected" sets the flag. Rows of another
    // type, or without flags, are skipped.
    for (const js::Value& row : reply.get_obj().at("rows").get_array()) {
      if (row.type() != js::obj_type) continue;
      const js::Array* flags = js::object_get_array(row.get_obj(), "flags");
      if (!flags) continue;
      for (const js::Value& f : *flags)
        if (f.type() == js::str_type && f.get_str() == "protected") {
          protected_flag_ = true;
          return true;
        }
    }
  } catch (const std::exception& e) {
    // A reply of another shape raises an exception while it is walked. The whole reply is then
    // logged and false is returned.
    VLOG_ERROR("Unrecognized resource info: %s\n", js::write(reply).c_str());
    return false;
  }
  return true;
}

bool Restore_Executor::resolve_options() {
  try {
    const js::Object& o = opts_->value().get_obj();
    // Only original_restore is required, and the other switches keep their defaults when absent.
    // The option key restore_mac fills reserve_mac.
    js::extract_or_throw(o)("original_restore", params_.original_restore)(
        "restore_cdroms", params_.restore_cdroms, js::FG_NOTHROW)(
        "restore_mac", params_.reserve_mac, js::FG_NOTHROW)(
        "restore_tags", params_.restore_tags, js::FG_NOTHROW)("start_vm", params_.start_vm,
                                                              js::FG_NOTHROW)(
        "duplicate_vm", params_.duplicate_vm, js::FG_NOTHROW)("pool_uuid", params_.pool_uuid,
                                                              js::FG_NOTHROW);
    // Numeric options are required. Values above INT64_MAX are capped first, so the signed clamp
    // never sees them as negative.
    auto number = [&](const char* key) {
      uint64_t v = js::object_get_uint64_or_throw(o, key);
      return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    };
    // Example: channels 100 gives 64, and parallel_vms 0 gives 1. Every maximum fits in uint16_t,
    // so the casts cannot truncate.
    params_.channels = static_cast<uint16_t>(Option_Threshold::CHANNELS.clamp(number("channels")));
    params_.parallel_vms =
        static_cast<uint16_t>(Option_Threshold::PARALLEL_VMS.clamp(number("parallel_vms")));
    params_.parallel_vms_per_host = static_cast<uint16_t>(
        Option_Threshold::PARALLEL_VMS_PER_HOST.clamp(number("parallel_vms_per_host")));
    params_.parallel_disks_per_vm = static_cast<uint16_t>(
        Option_Threshold::PARALLEL_DISKS_PER_VM.clamp(number("parallel_disks_per_vm")));
    params_.parallel_workers_per_disk = static_cast<uint16_t>(
        Option_Threshold::PARALLEL_WORKERS_PER_DISK.clamp(number("parallel_workers_per_disk")));
    // Example: 1024 is raised to 65536.
    params_.write_buffer_size = static_cast<uint64_t>(
        Option_Threshold::WRITE_BUFFER_SIZE.clamp(number("write_buffer_size")));
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to resolve CNware job options: %s\n", e.what());
    return false;
  }
  // execute_i compares each entry's weight against this slot count.
  params_.max_avail_mount_disks = agent_avail_slots();
  params_.agent_vm_id = agent_vm_id_;

  params_.restore_type = static_cast<corvanta::Job_Definition_Subtype>(def_.subtype());
  params_.def_id = def_.id();
  params_.job_revision = def_.job_revision();
  params_.host_uuid = def_.host_id();
  params_.resource_uuid = src_->id();
  corvanta::Host_Manager* host = corvanta::Host_Manager::instance();
  params_.access_key = js::Secure_String(host->access_key());
  corvanta::WebSocket_Options& backupd = corvanta::WebSocket_Options::instance();
  params_.backupd_host = backupd.host();
  params_.backupd_port = backupd.port();
  params_.backupd_ssl = backupd.ssl();
  // Retry settings come from the job definition rather than the options, and they are narrowed by
  // cast.
  params_.retry_interval = static_cast<uint16_t>(def_.retry_interval());
  params_.retries = static_cast<uint8_t>(def_.retry_count());
  params_.max_reconnect_secs = static_cast<uint16_t>(def_.max_seconds_retry());
  params_.login = login_info_;

  corvanta::Client_IO_Base::Options& io = params_.client_io_opts;
  io.compression_method = corvanta::COMPR_AUTO;
  io.max_seconds_retry = def_.max_seconds_retry();
  io.resumption_buffer_size = def_.resumption_buffer_size();
  io.rate_limits = def_.rate_limits();
  // Placed after rate_limits is assigned and channels is clamped, so it sees the final values.
  io.set_rate_limits_by_channels(params_.channels);
  io.server_side_dedup = def_.server_side_dedup();
  // On a backupd node, the node's own key is used for I/O; elsewhere, the host access key is used.
  io.set_access_key(
      js::Secure_String(host->on_backupd() ? host->node_access_key() : host->access_key()));
  io.d2t_access_mode = corvanta::Client_IO_Base::D2T_Access_RPC;

  VLOG_INFO(
      "Job Options:\n\toriginal_restore=%s\n\treserve_mac=%s\n\trestore_cdroms=%s\n\tstart_vm=%s\n"
      "\tduplicate_vm=%s\n\tparallel_vms=%d\n\tparallel_vms_per_host=%d\n\tparallel_disks_per_vm=%"
      "d\n\tparallel_workers_per_disk=%d\n\twrite_buffer_size=%Q\n",
      yes_no(params_.original_restore), yes_no(params_.reserve_mac), yes_no(params_.restore_cdroms),
      yes_no(params_.start_vm), params_.duplicate_vm.empty() ? "-" : params_.duplicate_vm.c_str(),
      static_cast<int>(params_.parallel_vms), static_cast<int>(params_.parallel_vms_per_host),
      static_cast<int>(params_.parallel_disks_per_vm),
      static_cast<int>(params_.parallel_workers_per_disk),
      static_cast<ACE_UINT64>(params_.write_buffer_size));
  return true;
}

bool Restore_Executor::resolve_entries() {
  const js::Value& src = src_->value();
  // A non-object source fails as an internal check.
  if (src.type() != js::obj_type) return VELO_CHECK_FAIL("src_->value() is not object");
  const js::Array* list = js::object_get_array(src.get_obj(), "entries");
  if (!list) {
    VLOG_ERROR("'Entries' not found in restore source, job_uuid: %s, name: %s\n", def_.id().c_str(),
               def_.name().c_str());
    return false;
  }
  // A disk restore on a protected resource refuses the whole job before any entry is read.
  if (def_.subtype() == corvanta::JOB_DEFINITION_SUBTYPE_DISK && protected_flag_) {
    VLOG_ERROR("Failed to restore disks to VMs, VMs are protected\n");
    return false;
  }
  // Created before the loop, because each entry's backup set is fetched through it.
  catalog_op_.reset(new corvanta::RESTful_Catalog_Operator(
      params_.backupd_host, params_.backupd_port, params_.backupd_ssl, params_.access_key, -1,
      params_.max_reconnect_secs));
  bool all = true;
  // Non-object items are skipped silently. A failed entry makes the result false, but later
  // entries are still resolved.
  for (const js::Value& v : *list) {
    if (v.type() != js::obj_type) continue;
    if (!resolve_entry(v.get_obj())) all = false;
  }
  return all;
}

bool Restore_Executor::resolve_entry(const js::Object& obj) {
  Restore_Entry entry;
  if (!(entry << obj)) {
    VLOG_ERROR("Failed to resolve restore entry.\n");
    return false;
  }
  // An entry aimed at the agent's own machine is dropped without counting as a failure.
  if (entry.vm_base.tgt && !entry.vm_base.tgt->vm_id.empty() &&
      entry.vm_base.tgt->vm_id == agent_vm_id_) {
    VLOG_WARNING("Skip to restore to agent vm(%s).\n", agent_vm_id_.c_str());
    return true;
  }
  // Disks are restored into a machine that exists: the entry must name it.
  if (params_.restore_type != corvanta::JOB_DEFINITION_SUBTYPE_VM &&
      (!entry.vm_base.tgt || entry.vm_base.tgt->vm_id.empty())) {
    VLOG_ERROR("Failed to resolve restore entry: no target VM to restore the disks of %s into.\n",
               entry.vm_base.src_id.c_str());
    return false;
  }
  CNware_Backup_Set set;
  if (!get_catalog_bset(entry.catalog_uuid, set)) {
    write_alert(job_, AGENT_CNWARE_ERROR_GET_BACKUP_SET, js::Array{js::Value(entry.catalog_uuid)});
    return false;
  }
  bool skip = false;
  // A name the job asked to ignore sets skip, so the entry is dropped yet resolution succeeds. Any
  // other create failure fails the entry.
  if (params_.restore_type == corvanta::JOB_DEFINITION_SUBTYPE_VM && !create_vm(set, entry, skip))
    return skip;
  entry.weight = entry_weight(set, entry, storage_pool_cache_);
  entries_.push_back(std::move(entry));
  return true;
}

bool Restore_Executor::get_catalog_bset(const std::string& uuid, CNware_Backup_Set& set) {
  js::Array result;
  if (!catalog_op_ ||
      !catalog_op_->get_view("cnware", "catalogs", js::Object{{"uuid", uuid}}, result) ||
      result.empty()) {
    VLOG_ERROR("Failed to get CNware backup set %s.\n", uuid.c_str());
    return false;
  }
  // When the view returns several rows, the last one is used.
  const js::Value& last = result.back();
  if (last.type() != js::obj_type || !load_backup_set(last.get_obj(), set)) {
    VLOG_ERROR("Failed to load CNware backup set %s.\n", uuid.c_str());
    return false;
  }
  return true;
}

// Copies the backed-up machine's CPU, memory, OS, name, domain name and host into the setting,
// with auto-migration and starting turned off.
bool Restore_Executor::update_vm_info(const CNware_Backup_Set& set, Domain_Setting& s) {
  const CNware_Backup_Set::Domain& d = set.vm_info;
  s.auto_migrate = false;
  s.cpu.arch = static_cast<CPU_Arch>(d.cpu_arch);
  s.cpu.cores = static_cast<int>(d.cpu_cores);
  s.cpu.mode = static_cast<CPU_Mode>(d.cpu_mode);
  s.cpu.sockets = static_cast<int>(d.cpu_sockets);
  s.cpu.shares = static_cast<Priority>(d.cpu_shares);
  s.memory.is_huge_pages = d.mem_huge_page;
  s.memory.mode = d.mem_mode;
  s.memory_size = static_cast<int64_t>(d.mem_size);
  s.name = set.vm_name;
  s.domain_name = d.domain_name;
  s.host_id = d.host_id;
  s.is_start_new_domain = false;
  s.os_type = static_cast<OS_Type>(d.os_type);
  s.os_version = d.os_version;
  return true;
}

bool Restore_Executor::update_vm_info(const CNware_Backup_Set& set, const Restore_Entry& entry,
                                      Domain_Setting& s) {
  // Original restores, and entries without a target machine, leave the setting as it is.
  if (params_.original_restore || !entry.vm_base.tgt) return true;
  if (!update_vm_info(set, s)) return false;
  const Target_VM& t = *entry.vm_base.tgt;
  // Zero fields keep the set's values. For example, cpu_cores 0 with cpu_count 4 keeps the
  // backed-up cores and uses 4 sockets.
  if (t.cpu_cores != 0) s.cpu.cores = t.cpu_cores;
  if (t.cpu_count != 0) s.cpu.sockets = t.cpu_count;
  if (t.mem_size != 0) s.memory_size = static_cast<int64_t>(t.mem_size);
  // An empty name or host keeps the backed-up one: a machine needs both.
  if (!t.vm_name.empty()) s.name = t.vm_name;
  if (!t.host_id.empty()) s.host_id = t.host_id;
  return true;
}

// Adds one interface per backed-up NIC, carrying its network, port group and VLAN. The MAC is kept
// only with reserve_mac.
bool Restore_Executor::update_vm_nics(const CNware_Backup_Set& set, Domain_Setting& s) {
  for (const CNware_Backup_Set::NIC& n : set.nics) {
    Bridge_Interface_Setting nic;
    if (params_.reserve_mac) nic.mac = n.mac;
    nic.model = static_cast<NIC_Type>(n.model);
    // The vhost driver is enabled only for the high-speed model.
    nic.is_vhost_driver = nic.model == NIC_Type::HIGH_SPEED;
    nic.network_type = static_cast<Network_Type>(n.network_type);
    nic.port_group_id = n.port_group_id;
    nic.vlan_id = n.vlan_id;
    if (n.vpc) {
      VPC_Setting vpc;
      vpc.private_net_id = n.vpc->private_net;
      vpc.vpc_id = n.vpc->id;
      nic.vpc = vpc;
    }
    s.bridge_interfaces.push_back(std::move(nic));
  }
  return true;
}

bool Restore_Executor::update_vm_nics(const CNware_Backup_Set& set, const Restore_Entry& entry,
                                      Domain_Setting& s) {
  // With no interface entries, no interface is added at all.
  if (params_.original_restore || entry.nics.empty()) return true;
  for (const NIC_Entry& e : entry.nics) {
    if (!e.tgt) {
      VLOG_WARNING("Invalid NIC restore entry, skip restoring by src %s.\n", e.src_id.c_str());
      continue;
    }
    Bridge_Interface_Setting nic;
    // The MAC comes from the set's interface whose id matches src_id. Without a match, the
    // interface is still added, just without a MAC.
    if (params_.reserve_mac) {
      auto n = std::find_if(set.nics.begin(), set.nics.end(), [&](const CNware_Backup_Set::NIC& x) {
        return x.interface_id == e.src_id;
      });
      if (n == set.nics.end())
        VLOG_WARNING("Unable find matched NIC in bset, skip restoring by src %s.\n",
                     e.src_id.c_str());
      else
        nic.mac = n->mac;
    }
    const Target_NIC& t = *e.tgt;
    nic.model = t.model;
    nic.is_vhost_driver = t.model == NIC_Type::HIGH_SPEED;
    nic.network_type = t.network_type;
    nic.port_group_id = t.port_group_id;
    // A VPC is attached only when the target names one.
    if (!t.vpc_id.empty()) {
      VPC_Setting vpc;
      vpc.private_net_id = t.private_net_id;
      vpc.vpc_id = t.vpc_id;
      nic.vpc = vpc;
    }
    s.bridge_interfaces.push_back(std::move(nic));
  }
  return true;
}

// Each CD-ROM is attached by its file name and the pool found for its path on host_id. An empty
// path or a failed pool query skips only that CD-ROM, so the result is always true.
bool Restore_Executor::update_vm_cdroms(const CNware_Backup_Set& set, const std::string& host_id,
                                        Domain_Setting& s) {
  for (const CNware_Backup_Set::CDROM& c : set.cdroms) {
    if (c.path.empty()) {
      VLOG_WARNING("Invalid CDROM path in CNware backup set, skip it.\n");
      continue;
    }
    Storage_Pool pool;
    if (!service_.query_storage_pool_by_path(c.path, host_id, pool)) {
      VLOG_ERROR("Failed to query storage pool by CDROM path %s.\n", c.path.c_str());
      continue;
    }
    s.cdroms.emplace_back(base_name(c.path), pool.name, true);
  }
  return true;
}

// Returns 0 to go on (the name may have changed), 1 to skip the machine as asked, and -1 on
// failure. A set name flag lets creation go ahead unchanged. Otherwise duplicate_vm decides: empty
// or "ignore" skips, "timestamp" renames, "overwrite" removes the existing machine, and anything
// else fails.
int Restore_Executor::handle_duplicate_name(std::string& name) {
  if (!VELO_CHECK_MSG(!name.empty(), "name is empty")) return -1;
  Domain_Existence existence;
  if (!service_.check_name_unique(name, existence)) {
    VLOG_ERROR("Failed to check domain unique, VM name %s.\n", name.c_str());
    return -1;
  }
  if (existence.name) return 0;
  const std::string& rule = params_.duplicate_vm;
  if (rule.empty() || rule == "ignore") {
    VLOG_WARNING("Skip to create VM %s, already exist.\n", name.c_str());
    return 1;
  }
  if (rule == "timestamp") {
    name = timestamped_name(name, time(nullptr));
    return 0;
  }
  if (rule == "overwrite") {
    // Overwriting is refused on a protected resource.
    if (protected_flag_) {
      VLOG_WARNING("Skip restoring VM %s, VM is protected.\n", name.c_str());
      return -1;
    }
    Domain vm;
    if (!service_.query_domain_by_name(name, vm)) {
      VLOG_WARNING("Find no VM named %s to overwrite.\n", name.c_str());
      // No machine has that name, so creation goes ahead under it.
      return 0;
    }
    // Never the machine this agent runs in.
    if (!agent_vm_id_.empty() && vm.id == agent_vm_id_) {
      VLOG_WARNING("Skip restoring VM %s, it is the agent VM.\n", name.c_str());
      return -1;
    }
    // A running or suspended machine is powered off before deletion, and a failed power-off stops
    // here.
    if ((vm.status == VM_Status::RUNNING || vm.status == VM_Status::SUSPENDED) &&
        !service_.poweroff_domain(vm.id)) {
      VLOG_ERROR("Failed to poweroff VM %s.\n", name.c_str());
      return -1;
    }
    if (!service_.delete_domain(vm.id, Delete_Domain_Type::RECYCLE_VM)) {
      VLOG_ERROR("Failed to overwrite VM %s.\n", name.c_str());
      return -1;
    }
    return 0;
  }
  VLOG_ERROR("Invalid duplicate VM operation %s.\n", rule.c_str());
  return -1;
}

int Restore_Executor::handle_duplicate_domain_name(std::string& domain_name) {
  if (!VELO_CHECK_MSG(!domain_name.empty(), "domain_name is empty")) return -1;
  Domain_Existence existence;
  if (!service_.check_domain_name_unique(domain_name, existence)) {
    VLOG_ERROR("Failed to check domain unique, VM domain name %s.\n", domain_name.c_str());
    return -1;
  }
  // An unset flag clears the domain name, so the machine is created without one. This step fails
  // only when the check itself fails.
  if (!existence.domainname) domain_name.clear();
  return 0;
}

int Restore_Executor::handle_duplicate(std::string& name, std::string& domain_name) {
  int rc = handle_duplicate_name(name);
  if (rc != 0) return rc;
  // The domain name is checked only after the name step returned 0.
  return handle_duplicate_domain_name(domain_name);
}

bool Restore_Executor::create_vm(const CNware_Backup_Set& set, Restore_Entry& entry, bool& skip) {
  // Disk restores create no machine.
  if (params_.restore_type != corvanta::JOB_DEFINITION_SUBTYPE_VM) return true;
  Domain_Setting setting;
  if (params_.original_restore) {
    if (!update_vm_info(set, setting) || !update_vm_nics(set, setting)) return false;
  } else {
    // Without a target machine the entry changes nothing: the set decides.
    if (!update_vm_info(set, setting) || !update_vm_info(set, entry, setting) ||
        !update_vm_nics(set, entry, setting))
      return false;
  }
  // The CD-ROM lookup uses the host already chosen by the set or by the target.
  if (params_.restore_cdroms && !set.cdroms.empty())
    update_vm_cdroms(set, setting.host_id, setting);

  int rc = handle_duplicate(setting.name, setting.domain_name);
  if (rc != 0) {
    // Skipped and failed names are both listed for finish()'s alert. Only a skip counts toward
    // ignored_vms_, which execute_i's final check credits.
    skip = rc == 1;
    if (skip) ++ignored_vms_;
    skipped_vms_.push_back(js::Value(setting.name));
    return false;
  }

  // Every created machine gets one new temporary boot disk of TMP_BOOT_CAPACITY.
  Disk_Setting boot;
  boot.bus = Bus::VIRTIO;
  boot.capacity = TMP_BOOT_CAPACITY;
  boot.is_encrypt = false;
  boot.preallocation = Preallocation::OFF;
  boot.shareable = false;
  boot.source = Disk_Source::MOUNT_NEW;
  boot.type = Vol_Format::QCOW2;
  char vol_name[512];
  // The volume name is built from TMP_BOOT_PREFIX, the domain name (or the name, when the domain
  // name was cleared) and the epoch seconds. snprintf cuts it at 511 characters.
  snprintf(vol_name, sizeof vol_name, "%s%s-%llu", TMP_BOOT_PREFIX,
           (setting.domain_name.empty() ? setting.name : setting.domain_name).c_str(),
           static_cast<unsigned long long>(time(nullptr)));
  boot.vol_name = vol_name;
  setting.disks.push_back(std::move(boot));

  std::string id;
  Domain vm;
  if (!service_.create_domain(setting, id) || !service_.query_domain(id, vm)) {
    VLOG_ERROR("Failed to create domain %s.\n", setting.domain_name.c_str());
    // A machine that was made but cannot be read back is still ours.
    if (!id.empty()) add_residual_vms(id);
    return false;
  }
  // Kept as residual until its servant reports success; otherwise finish() deletes it.
  add_residual_vms(vm.id);
  // The target is filled from the created machine, so the servant task and the reporter address
  // it.
  if (!entry.vm_base.tgt) entry.vm_base.tgt.emplace();
  entry.vm_base.tgt->host_id = vm.host_id;
  entry.vm_base.tgt->vm_id = vm.id;
  entry.vm_base.tgt->vm_name = vm.name;
  return true;
}

void Restore_Executor::add_residual_vms(const std::string& id) {
  std::lock_guard<std::mutex> lock(residual_lock_);
  residual_vms_.insert(id);
}

void Restore_Executor::remove_residual_vms(const std::string& id) {
  std::lock_guard<std::mutex> lock(residual_lock_);
  residual_vms_.erase(id);
}

std::set<std::string> Restore_Executor::residual_vms() const {
  std::lock_guard<std::mutex> lock(residual_lock_);
  // Returns a copy, so a caller can walk it while ids are removed under the lock.
  return residual_vms_;
}

void Restore_Executor::delete_residual_vms() {
  // A failed deletion leaves the id in the set.
  for (const std::string& id : residual_vms()) {
    VLOG_WARNING("Deleting created VM %s ...\n", id.c_str());
    if (service_.delete_domain(id, Delete_Domain_Type::RECYCLE_VM_AND_VOLUME)) {
      VLOG_INFO("Succeeded to delete created VM %s\n", id.c_str());
      remove_residual_vms(id);
    } else {
      VLOG_ERROR("Failed to delete created VM %s.\n", id.c_str());
    }
  }
}

void Restore_Executor::finish() {
  delete_residual_vms();
  if (!skipped_vms_.empty()) {
    // Raises one job alert listing every skipped name.
    corvanta::Alert_Id_Parts id = corvanta::split_alert_id(AGENT_CNWARE_WARNING_SKIP_VM_SAME_NAME);
    corvanta::write_job_alert(job_, id.level, id.code, id.flag,
                              js::Value(js::Object{{"vms", skipped_vms_}}), 1);
  }
}

bool Restore_Executor::init_servant_for(corvanta::Servant& servant, const js::Value& task,
                                        const std::string& lib_dir) {
  std::string id, name;
  // The task must carry the target machine's id and name in its entry. The servant is named
  // restore_<id>_<name>.
  if (!js::JSON_Pointer::get(task, "/entry/vm_base/target/vm_id", id) ||
      !js::JSON_Pointer::get(task, "/entry/vm_base/target/vm_name", name))
    return false;
  return init_servant(servant, "restore_" + id + "_" + name, lib_dir, job_->log_msg_callback());
}

bool Restore_Executor::execute_i(const js::Object* /*options*/) {
  // Failures here return before the guard exists, so finish() does not run. From the guard on,
  // every return runs it.
  if (!init() || !resolve_options()) return false;
  auto end_of_run = [this] { finish(); };
  Scope_Exit<decltype(end_of_run)> cleanup(end_of_run);

  bool resolved = resolve_entries();
  // With nothing queued, the result is the resolution's own. For example, every entry ignored
  // gives a warning and success.
  if (entries_.empty()) {
    if (resolved)
      VLOG_WARNING("No VM to restore.\n");
    else
      VLOG_ERROR("No VM to restore.\n");
    return resolved;
  }
  // The Ceph RBD storages of the job's host go into params_ before it is dumped for the tasks.
  if (!get_stor_infos(def_.host_id(), "RBD", params_.ceph_storages)) {
    VLOG_ERROR("Failed to query info of ceph storages.\n");
    return false;
  }

  Progress_Reporter reporter(evt_handler_, act_);
  corvanta::Servant_Task_Scheduler scheduler("cnware.servant.restore", 1024);
  if (!setup_scheduler(scheduler, params_)) return false;

  js::Value param;
  // Dumped once and shared by every task; only "entry" is replaced for each machine.
  params_ >> param;
  js::Object task{{"param", param}};
  size_t count = 0;
  for (const Restore_Entry& e : entries_) {
    if (!VELO_CHECK_MSG(e.vm_base.tgt.has_value(), "e.vm_base.tgt is NULL")) return false;
    const Target_VM& t = *e.vm_base.tgt;
    // Added before the weight check, so an entry skipped for lack of slots still appears in the
    // reported progress.
    if (!reporter.add_vm(t.vm_id, t.vm_name)) {
      VLOG_ERROR("Failed to add VM to reporter, id: %s, name: %s.\n", t.vm_id.c_str(),
                 t.vm_name.c_str());
      return false;
    }
    // For example, weight 5 against 4 free slots raises an alert, and the entry is never queued or
    // counted.
    if (e.weight > params_.max_avail_mount_disks) {
      write_alert(job_, AGENT_CNWARE_ERROR_NO_ENOUGH_DISK_SLOT,
                  js::Array{js::Value(t.vm_id), js::Value(e.weight),
                            js::Value(params_.max_avail_mount_disks)});
      VLOG_WARNING(
          "VM %s of CNware requires %d mount resources, but currently only %d is the maximum.\n",
          t.vm_name.c_str(), static_cast<int>(e.weight),
          static_cast<int>(params_.max_avail_mount_disks));
      continue;
    }
    js::Object entry;
    e >> entry;
    task["entry"] = js::Value(std::move(entry));
    // A failed enqueue ends the run.
    if (!scheduler.enqueue_task(js::Value(task), t.host_id, e.weight,
                                "restore@" + t.vm_id + "_" + t.vm_name, t.vm_id))
      return false;
    ++count;
  }

  if (!run_servants(
          scheduler, reporter, count, params_, "restore",
          [this](corvanta::Servant& servant, const js::Value& t, const std::string& lib_dir) {
            return init_servant_for(servant, t, lib_dir);
          },
          [this](const js::Object& reply) { return handle_vm_result(reply); }))
    return false;

  // total counts every item of the source's entries, objects or not. With 5 entries, 3 restored
  // and 2 ignored gives true, while 3 restored, 1 ignored and 1 failed name gives false.
  size_t total = 0;
  if (const js::Array* list = js::object_get_array(src_->value().get_obj(), "entries"))
    total = list->size();
  size_t succeeded = succeed_vms_.load();
  size_t skipped = skipped_vms_.size();
  // Only machines the job asked to leave alone ("ignore") make up for a
  // machine not restored; one whose name could not be handled is a failure.
  VLOG_INFO("Total VM count %d, successful VM count %d, skipped VM count %d.\n",
            static_cast<int>(total), static_cast<int>(succeeded), static_cast<int>(skipped));
  return succeeded + ignored_vms_ == total;
}

int Restore_Executor::handle_vm_result(const js::Object& reply) {
  VM_Result vm;
  int code = take_vm_result(reply, "restore", vm);
  // Only successful machines leave the residual set; finish() deletes the failed ones.
  if (code == Task_Base::CODE_SUCCESS) remove_residual_vms(vm.vm_id);
  return code;
}

}  // namespace cnware

/*
 * Turns a backup job's source entries into a set of machines and its options into Backup_Params,
 * then queues one servant task per machine and waits for the results. resolve_entries() picks a
 * handler by entry type; each handler queries API_Service and inserts machines into entries_,
 * whose ordering by id keeps every machine once. resolve_options() clamps the numeric options,
 * checks the compression name, fetches the target pool and fills params_ with its client I/O
 * options. execute_i() calls these in order, filters machines, enqueues tasks and compares the
 * successes with the number queued, while handle_lost_servant() and handle_vm_result() turn
 * servant outcomes into retries, history and alerts.
 */
#include "module/job/backup_executor.h"

#include "host/framework/host_manager.h"
#include "host/framework/path_conf.h"
#include "host/framework/sdk_loader.h"
#include "host/framework/text_format.h"
#include "host/framework/wildcard_filter.h"
#include "host/log.h"
#include "host/storage/websocket_options.h"
#include "json/lookup.h"
#include "json/read_write.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/tag.h"
#include "module/common/utils.h"
#include "module/job/mount_limit_manager.h"
#include "module/job/progress_reporter.h"
#include "module/job/utils.h"
#include "module/models/task/task_base.h"
#include "module/velo/check.h"

#include <ctime>

namespace cnware {

namespace js = json_spirit;

namespace {

// Returns the check's result, false for an empty id, so each handler below stops before it queries
// the service.
bool id_given(const std::string& id) {
  return VELO_CHECK_MSG(!id.empty(), "id is NULL or \"\"");
}

// The host id becomes owner_uuid, which execute_i() later gives the scheduler with each task.
// Insertion is keyed by id, so a machine reached through two entries (a host and a tag, say) is
// kept once, with the fields of its first insertion.
template <typename Machine>
void insert_machine(const Machine& vm, Backup_Executor::Entry_Set& entries) {
  Backup_Executor::Entry e;
  e.id = vm.id;
  e.name = vm.name;
  e.owner_uuid = vm.host_id;
  e.weight = Backup_Executor::calc_vm_weight(vm);
  entries.insert(std::move(e));
}

// A failed query fails the whole entry, which resolve_entries() turns into an alert naming it.
bool handle_vm_entry(API_Service& service, const std::string& id,
                     Backup_Executor::Entry_Set& entries) {
  if (!id_given(id)) return false;
  Domain vm;
  if (!service.query_domain(id, vm)) return false;
  insert_machine(vm, entries);
  return true;
}

// A handler over one listing operation of machines.
template <bool (API_Service::*LIST)(const std::string&, std::vector<Domain_Simplify>&, Error*)>
bool handle_entry(API_Service& service, const std::string& id,
                  Backup_Executor::Entry_Set& entries) {
  if (!id_given(id)) return false;
  std::vector<Domain_Simplify> vms;
  // The listing is called through the member pointer with no Error object; if it fails, nothing
  // from this entry is added.
  if (!(service.*LIST)(id, vms, nullptr)) return false;
  // Listed machines are weighed from the disks in the listing itself, with no further query per
  // machine.
  for (const Domain_Simplify& vm : vms) insert_machine(vm, entries);
  return true;
}

// Only resources of type "VM" are followed, each by a full domain query; other resource types are
// skipped. The first failing machine stops the loop and fails the entry, but machines added before
// it stay in the set.
bool handle_tag_entry(API_Service& service, const std::string& id,
                      Backup_Executor::Entry_Set& entries) {
  if (!id_given(id)) return false;
  std::vector<Resource> resources;
  if (!service.list_resources_associated_tag(id, resources)) return false;
  for (const Resource& r : resources)
    if (r.type == "VM" && !handle_vm_entry(service, r.id, entries)) return false;
  return true;
}

}  // namespace

// A machine with three disks, one of them in a distributed pool, weighs 2; one with no disks
// weighs 0 and always passes the mount slot check in execute_i().
template <typename Machine>
uint64_t Backup_Executor::calc_vm_weight(const Machine& vm) {
  uint64_t weight = 0;
  for (const auto& disk : vm.disks)
    if (disk.storage_pool_type != Storage_Pool_Type::DISTRIBUTE) ++weight;
  return weight;
}
// Explicit instantiations: the template body lives only in this file, so these are the two machine
// records other files can use it with.
template uint64_t Backup_Executor::calc_vm_weight<Domain>(const Domain&);
template uint64_t Backup_Executor::calc_vm_weight<Domain_Simplify>(const Domain_Simplify&);

// owner_uuid is not written; this object becomes a task's "entry", from which init_servant_for()
// reads id and name.
js::Object Backup_Executor::Entry::dump() const {
  return js::Object{{"id", id}, {"name", name}, {"weight", weight}};
}

// Absent keys leave their fields as they were. A value that is not an object, or a weight that is
// not an unsigned integer, throws and gives false, possibly after id and name were already set.
bool Backup_Executor::Entry::load(const js::Value& value) {
  try {
    const js::Object& o = value.get_obj();
    if (const std::string* s = js::object_get_str(o, "id")) id = *s;
    if (const std::string* s = js::object_get_str(o, "name")) name = *s;
    if (js::object_get_value(o, "weight")) weight = js::object_get_uint64_or_throw(o, "weight");
    return true;
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to load Backup_Executor::Entry from JSON: %s\n", e.what());
    return false;
  }
}

// Function-local static: built on the first call and read-only afterwards; keys are matched
// exactly against an entry's "type".
const std::map<std::string, Backup_Executor::Entry_Handler>& Backup_Executor::entry_handlers() {
  static const std::map<std::string, Entry_Handler> TAB = {
      {"VirtualMachine", handle_vm_entry},
      {"HostSystem", handle_entry<&API_Service::list_domains_in_host>},
      {"Cluster", handle_entry<&API_Service::list_domains_in_cluster>},
      {"BusinessGroup", handle_entry<&API_Service::list_domains_in_business_group>},
      {"Pool", handle_entry<&API_Service::list_domains_in_pool>},
      {"Tag", handle_tag_entry},
  };
  return TAB;
}

Backup_Executor::Backup_Executor(corvanta::Job* job) : Executor(job) {}

Backup_Executor::~Backup_Executor() = default;

// Fails only when the source is not an object or has no "entries" array. Entries that are not
// objects are skipped silently, and entries lacking id, name or type are skipped once their check
// fails. An unknown type or a failing handler raises an alert and resolution goes on, so true can
// come back with entries_ empty, which execute_i() treats as nothing to back up.
bool Backup_Executor::resolve_entries() {
  const js::Value& src = src_->value();
  if (src.type() != js::obj_type) return VELO_CHECK_FAIL("src_->value() is not object!");
  const js::Array* list = js::object_get_array(src.get_obj(), "entries");
  if (!list) {
    VLOG_ERROR("'Entries' not found in backup source, job_uuid: %s, name: %s\n", def_.id().c_str(),
               def_.name().c_str());
    return false;
  }
  const auto& handlers = entry_handlers();
  for (const js::Value& v : *list) {
    if (v.type() != js::obj_type) continue;
    const js::Object& e = v.get_obj();
    const std::string* id = js::object_get_str(e, "id");
    const std::string* name = js::object_get_str(e, "name");
    const std::string* type = js::object_get_str(e, "type");
    // Short-circuit evaluation stops at the first failing check, so only the first missing field
    // of an entry is reported.
    if (!VELO_CHECK_MSG(id && !id->empty(), "id is NULL or \"\"") ||
        !VELO_CHECK_MSG(name && !name->empty(), "name is NULL or \"\"") ||
        !VELO_CHECK_MSG(type && !type->empty(), "type is NULL or \"\""))
      continue;
    auto h = handlers.find(*type);
    // An unknown type and a failed handler share one log line and one alert carrying the entry's
    // name and type.
    if (h == handlers.end() || !h->second(service_, *id, entries_)) {
      VLOG_ERROR("Failed to resolve entry: id %s, type %s.\n", id->c_str(), type->c_str());
      write_alert(job_, AGENT_CNWARE_ERROR_RESOLVE_ENTRY,
                  js::Array{js::Value(*name), js::Value(*type)});
    }
  }
  return true;
}

// Options read with an _or_throw call are required: a missing or mistyped one throws and the
// method returns false. Options tested with object_get_value first are optional and keep the
// values already in params_. Counts outside their Option_Threshold range are clamped, not
// rejected.
bool Backup_Executor::resolve_options() {
  std::string compression;
  // The level read below is applied to io only when given, and only after set_options_by_pool(),
  // so a given level cannot be overwritten by the pool's settings.
  int compression_level = params_.client_io_opts.compression_level;
  bool level_given = false;
  try {
    const js::Value& value = opts_->value();
    const js::Object& o = value.get_obj();
    auto u16 = [&](const char* key) {
      return static_cast<int64_t>(js::object_get_uint64_or_throw(o, key));
    };
    // A job asking for more channels than the threshold allows runs with the threshold's maximum
    // instead of failing.
    params_.channels = static_cast<uint16_t>(Option_Threshold::CHANNELS.clamp(u16("channels")));
    params_.parallel_vms =
        static_cast<uint16_t>(Option_Threshold::PARALLEL_VMS.clamp(u16("parallel_vms")));
    params_.parallel_vms_per_host = static_cast<uint16_t>(
        Option_Threshold::PARALLEL_VMS_PER_HOST.clamp(u16("parallel_vms_per_host")));
    params_.parallel_disks_per_vm = static_cast<uint16_t>(
        Option_Threshold::PARALLEL_DISKS_PER_VM.clamp(u16("parallel_disks_per_vm")));
    params_.parallel_workers_per_disk = static_cast<uint16_t>(
        Option_Threshold::PARALLEL_WORKERS_PER_DISK.clamp(u16("parallel_workers_per_disk")));
    compression = js::object_get_str_or_throw(o, "compression");
    if (js::object_get_value(o, "compression_level")) {
      compression_level = js::object_get_int_or_throw(o, "compression_level");
      level_given = true;
    }
    if (js::object_get_value(o, "reserve_snapshot"))
      params_.reserve_snapshot = js::object_get_bool_or_throw(o, "reserve_snapshot");
    if (js::object_get_value(o, "valid_data_backup"))
      params_.valid_data_backup = js::object_get_bool_or_throw(o, "valid_data_backup");
    params_.storage_reserved_percent =
        static_cast<uint8_t>(Option_Threshold::STORAGE_RESERVED_PERCENT.clamp(
            static_cast<int64_t>(js::object_get_uint64_or_throw(o, "storage_reserved_percent"))));
    params_.storage_reserved_bytes = js::object_get_uint64_or_throw(o, "storage_reserved_bytes");
    if (js::object_get_value(o, "read_buffer_size")) {
      uint64_t size = js::object_get_uint64_or_throw(o, "read_buffer_size");
      // Sizes above INT64_MAX are capped before the signed clamp, so a huge value lands at the
      // threshold's upper bound instead of turning negative.
      params_.read_buffer_size = static_cast<uint64_t>(Option_Threshold::READ_BUFFER_SIZE.clamp(
          size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size)));
    }
    // Cleared first so a second call does not append to an earlier list; a pattern that is not a
    // string throws from get_str() and fails the method.
    excludes_.clear();
    if (const js::Array* ex = js::object_get_array(o, "exclusion")) {
      for (const js::Value& p : *ex) excludes_.push_back(p.get_str());
    }
  } catch (const std::exception& e) {
    VLOG_ERROR("Failed to parse CNware job options: %s\n", e.what());
    return false;
  }

  // The fallback -1 marks an unknown name. A name that maps to COMPR_NONE is replaced by
  // COMPR_AUTO before the check.
  int method = corvanta::compression_name_to_value(compression, -1);
  if (method == corvanta::COMPR_NONE) method = corvanta::COMPR_AUTO;
  if (method < 0) {
    VLOG_ERROR("Failed to parse CNware job options: unknown compression '%s'\n",
               compression.c_str());
    return false;
  }

  // The pool's url and settings fetched here feed pool_url and the client I/O options below.
  const corvanta::Job_Target& target = def_.target();
  if (!corvanta::get_pool_info(target.id, target.device_id, pool_info_, false,
                               def_.max_seconds_retry(), nullptr, true, nullptr, nullptr, false)) {
    VLOG_ERROR("Failed to get information of storage pool ID=%s, NAME=%s.\n", target.id.c_str(),
               target.name.c_str());
    return false;
  }
  // This slot count is the limit each machine's weight is compared against in execute_i().
  params_.max_avail_mount_disks = agent_avail_slots();
  params_.agent_vm_id = agent_vm_id_;

  params_.backup_type = static_cast<corvanta::Job_Definition_Subtype>(def_.subtype());
  params_.def_id = def_.id();
  // Backup data goes under a per-host path of the pool: with url "X" and host id "h", pool_url is
  // "X/h".
  params_.pool_url = pool_info_.url + "/" + def_.host_id();
  params_.job_revision = def_.job_revision();
  params_.host_uuid = def_.host_id();
  params_.resource_uuid = src_->id();
  corvanta::Host_Manager* host = corvanta::Host_Manager::instance();
  params_.access_key = js::Secure_String(host->access_key());
  corvanta::WebSocket_Options& backupd = corvanta::WebSocket_Options::instance();
  params_.backupd_host = backupd.host();
  params_.backupd_port = backupd.port();
  params_.backupd_ssl = backupd.ssl();
  params_.retry_interval = static_cast<uint16_t>(def_.retry_interval());
  params_.retries = static_cast<uint8_t>(def_.retry_count());
  params_.max_reconnect_secs = static_cast<uint16_t>(def_.max_seconds_retry());

  // io is a reference, so every change below lands in params_.client_io_opts.
  corvanta::Client_IO_Base::Options& io = params_.client_io_opts;
  corvanta::set_options_by_pool(io, pool_info_);
  io.compression_method = method;
  if (level_given) io.compression_level = compression_level;
  io.max_seconds_retry = def_.max_seconds_retry();
  io.resumption_buffer_size = def_.resumption_buffer_size();
  io.rate_limits = def_.rate_limits();
  // Called after rate_limits is set, so the adjustment for the channel count works on the job's
  // own limits.
  io.set_rate_limits_by_channels(params_.channels);
  io.server_side_dedup = def_.server_side_dedup();
  // On a backupd node the client I/O uses the node's access key while params_.access_key keeps the
  // host access key; elsewhere both are the host access key.
  io.set_access_key(
      js::Secure_String(host->on_backupd() ? host->node_access_key() : host->access_key()));
  io.d2t_access_mode = corvanta::Client_IO_Base::D2T_Access_RPC;

  params_.catalog = js::Object{{"name", def_.name()},
                               {"agent", def_.agent()},
                               {"instance_version", version_.str()},
                               {"pool_uuid", target.id}};
  params_.login = login_info_;

  VLOG_INFO(
      "Job Options:\n\tretries %d\n\tretry interval %d\n\tmax retry secs %d\n\tcompression "
      "method %d\n\tcompression level %d\n\tchannels %d\n\tparallel vms %d\n\tparallel disks "
      "per vm %d\n\tparallel workers per disk %d\n\tmaximum avail mount volumes %d\n\tstorage "
      "reserved %s\n\tstorage reserved percent %d\n\treserve snapshot %s\n\tvalid data backup "
      "%s\n\tagent vm %s\n",
      static_cast<int>(params_.retries), static_cast<int>(params_.retry_interval),
      static_cast<int>(params_.max_reconnect_secs), io.compression_method, io.compression_level,
      static_cast<int>(params_.channels), static_cast<int>(params_.parallel_vms),
      static_cast<int>(params_.parallel_disks_per_vm),
      static_cast<int>(params_.parallel_workers_per_disk),
      static_cast<int>(params_.max_avail_mount_disks),
      corvanta::Pretty_Formatter::format_size(params_.storage_reserved_bytes).c_str(),
      static_cast<int>(params_.storage_reserved_percent),
      params_.reserve_snapshot ? "true" : "false", params_.valid_data_backup ? "true" : "false",
      agent_vm_id_.empty() ? "-" : agent_vm_id_.c_str());
  return true;
}

// The servant is named "<id>_<name>" from the task's entry; a task without entry id or name fails
// its initialisation.
bool Backup_Executor::init_servant_for(corvanta::Servant& servant, const js::Value& task,
                                       const std::string& lib_dir) {
  std::string id, name;
  if (!js::JSON_Pointer::get(task, "/entry/id", id) ||
      !js::JSON_Pointer::get(task, "/entry/name", name))
    return false;
  return init_servant(servant, id + "_" + name, lib_dir, job_->log_msg_callback());
}

// The order matters: resolve_options() supplies the agent's mount slots used by the filtering
// below, and the Ceph storages must be in params_ before params_ is serialised into the tasks.
bool Backup_Executor::execute_i(const js::Object* /*options*/) {
  if (!init() || !resolve_entries() || !resolve_options()) return false;
  // An empty machine set is a successful job, not a failure.
  if (entries_.empty()) {
    VLOG_WARNING("No VM to backup.\n");
    return true;
  }
  // The RBD storages of the job's host go into params_, so every servant receives them with its
  // parameters.
  if (!get_stor_infos(def_.host_id(), "RBD", params_.ceph_storages)) {
    VLOG_ERROR("Failed to query info of ceph storages.\n");
    return false;
  }

  Progress_Reporter reporter(evt_handler_, act_);
  corvanta::Servant_Task_Scheduler scheduler("cnware.servant.backup", 1024);
  if (!setup_scheduler(scheduler, params_)) return false;

  // params_ is serialised once; every task carries this same param and differs only in its
  // "entry".
  js::Value param;
  params_ >> param;
  js::Object task{{"param", param}};
  corvanta::Wildcard_Filter filter(excludes_, {}, '/', true);
  size_t count = 0;
  for (const Entry& e : entries_) {
    // The agent's own machine is always skipped, as is every machine whose name matches an
    // exclusion pattern.
    if (e.id == agent_vm_id_ || !filter.is_include(e.name, false)) {
      VLOG_WARNING("VM %s is excluded.\n", e.name.c_str());
      continue;
    }
    // With 4 free mount slots, a machine with 5 disks outside distributed pools is skipped with an
    // alert, not queued, and does not count toward the job's outcome.
    if (e.weight > params_.max_avail_mount_disks) {
      write_alert(job_, AGENT_CNWARE_ERROR_MOUNT_SLOTS,
                  js::Array{js::Value(e.name), js::Value(e.weight),
                            js::Value(params_.max_avail_mount_disks)});
      VLOG_WARNING(
          "VM %s of CNware requires %d mount resources, but currently only %d is the maximum.\n",
          e.name.c_str(), static_cast<int>(e.weight),
          static_cast<int>(params_.max_avail_mount_disks));
      continue;
    }
    // A reporter failure aborts the whole job, unlike the per-machine skips above.
    if (!reporter.add_vm(e.id, e.name)) {
      VLOG_ERROR("Failed to add VM to reporter, id: %s, name: %s.\n", e.id.c_str(), e.name.c_str());
      return false;
    }
    // The task object is reused, so this overwrites the previous machine's entry.
    task["entry"] = js::Value(e.dump());
    // The machine id passed last is the one handle_lost_servant() later looks up in entries_ by
    // the reply's "id".
    if (!scheduler.enqueue_task(js::Value(task), e.owner_uuid, e.weight, e.name + "_" + e.id, e.id))
      return false;
    ++count;
  }
  // Reached when every machine was excluded or too heavy; that too counts as success.
  if (count == 0) {
    VLOG_WARNING("No VM to backup.\n");
    return true;
  }

  if (!run_servants(
          scheduler, reporter, count, params_, "backup",
          [this](corvanta::Servant& servant, const js::Value& t, const std::string& lib_dir) {
            return init_servant_for(servant, t, lib_dir);
          },
          [this](const js::Object& reply) { return handle_vm_result(reply); }))
    return false;
  // With 3 machines queued and 2 succeeded this returns false even though run_servants()
  // succeeded.
  return succeed_vms_.load() == count;
}

int Backup_Executor::handle_lost_servant(const js::Object& error) {
  // The scheduler's own reply for a servant that ran but gave no reply names
  // the servant, how it ended and the task's id.
  const js::Object* data = js::object_get_object(error, "data");
  // A missing field, a status of "not started" or an id outside entries_ gives -1, and this
  // handler does not act on the reply.
  std::string servant, status, id, message;
  if (!data || !js::object_get(*data, "servant", servant) ||
      !js::object_get(*data, "status", status) || !js::object_get(*data, "id", id) ||
      status == "not started")
    return -1;
  Entry key;
  key.id = id;
  auto entry = entries_.find(key);
  if (entry == entries_.end()) return -1;
  // lost_tries_ counts per machine across tries: with retries 2, the first and second lost
  // servants get CODE_FAILED_RETRY and the third records a failure. A canceled job records the
  // failure at once.
  if (++lost_tries_[id] <= params_.retries && !is_canceled()) {
    VLOG_WARNING("The servant of VM %s ended without a result (%s); trying again.\n",
                 entry->name.c_str(), status.c_str());
    return Task_Base::CODE_FAILED_RETRY;
  }
  js::object_get(error, "message", message);
  // No result from the servant exists, so the row has zero sizes and "-" as start time; the error
  // is the reply's message, or empty when it has none.
  add_history(js::Object{{"set_size", static_cast<uint64_t>(0)},
                         {"storaged_size", static_cast<uint64_t>(0)},
                         {"size", static_cast<uint64_t>(0)},
                         {"host_id", entry->owner_uuid},
                         {"host", ""},
                         {"vm_id", entry->id},
                         {"name", entry->name},
                         {"succeed", false},
                         {"start_time", "-"},
                         {"end_time", time_text(time(nullptr))},
                         {"backup_type", static_cast<int>(params_.backup_type)},
                         {"error", message}});
  return Task_Base::CODE_FAILED;
}

// take_vm_result() decides the code; an info alert naming the machine is written only on success.
int Backup_Executor::handle_vm_result(const js::Object& reply) {
  VM_Result vm;
  int code = take_vm_result(reply, "backup", vm);
  if (code == Task_Base::CODE_SUCCESS)
    write_alert(job_, AGENT_CNWARE_INFO_VM_BACKUP_SUCCESS, js::Array{js::Value(vm.name)});
  return code;
}

}  // namespace cnware

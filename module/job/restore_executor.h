// Restore_Executor: one restore job run in the job process. It reads the job
// options into the servant parameters, refuses a disk restore of a protected
// resource, turns each entry of the restore source into a Restore_Entry
// backed by its catalog set, creates the target machine when a whole machine
// is restored as a new one (with a temporary boot volume that the servant
// removes), and hands one "cnware.servant.restore" task per machine to the
// servant task scheduler (machines per host and per job limited, mount slots
// of the agent machine shared through the weight limit). The servants'
// results become the history (the job's "cnware" result), totals and alerts;
// every machine the run created whose restore did not succeed is deleted
// with its volumes when the run ends, whatever the way out.
//
// Built for one run on the job thread; handle_vm_result() runs on the
// scheduler's threads (never two at once). The set of created machines is
// guarded by its own lock, as the job thread reads it after the run.
#pragma once

#include "host/storage/catalog.h"
#include "host/storage/client_io.h"
#include "module/client/dto/domain.h"
#include "module/client/dto/storage_pool.h"
#include "module/job/executor.h"
#include "module/job/params.h"
#include "module/job/restore_entry.h"
#include "module/servant/cnware_backup_set.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cnware {

class Restore_Executor : public Executor {
 public:
  // Name given to the temporary boot volume of a created machine (domain
  // name, seconds since the epoch); the servant removes volumes whose file
  // name begins with TMP_BOOT_PREFIX.
  static constexpr const char* TMP_BOOT_PREFIX = "Corvanta-tmp-boot-";
  static constexpr uint64_t TMP_BOOT_CAPACITY = 1073741824;  // 1 GiB

  explicit Restore_Executor(corvanta::Job* job);
  ~Restore_Executor() override;

  bool execute_i(const json_spirit::Object* options) override;
  // The base's, then the storage pool cache and the resource's protected flag.
  bool init() override;
  virtual bool resolve_entries();
  virtual bool resolve_options();
  int handle_vm_result(const json_spirit::Object& reply);

  // Mount slots an entry takes: the disks it restores outside distributed
  // pools (a disk whose pool is unknown takes none).
  static uint64_t entry_weight(const CNware_Backup_Set& set, const Restore_Entry& entry,
                               const std::map<std::string, Storage_Pool>& pools);
  // name, "_" and the local time as "%Y%m%d_%H%M%S".
  static std::string timestamped_name(const std::string& name, time_t now);

  const std::vector<Restore_Entry>& entries() const { return entries_; }
  const Restore_Params& params() const { return params_; }
  const json_spirit::Array& skipped_vms() const { return skipped_vms_; }
  std::set<std::string> residual_vms() const;
  bool protected_flag() const { return protected_flag_; }

 protected:
  bool resolve_entry(const json_spirit::Object& entry);
  bool get_catalog_bset(const std::string& uuid, CNware_Backup_Set& set);
  // Creates the machine of a whole-machine restore; false when it was not
  // created, skip then telling whether the duplicate rule "ignore" left it.
  bool create_vm(const CNware_Backup_Set& set, Restore_Entry& entry, bool& skip);
  bool update_vm_info(const CNware_Backup_Set& set, Domain_Setting& setting);
  bool update_vm_info(const CNware_Backup_Set& set, const Restore_Entry& entry,
                      Domain_Setting& setting);
  bool update_vm_nics(const CNware_Backup_Set& set, Domain_Setting& setting);
  bool update_vm_nics(const CNware_Backup_Set& set, const Restore_Entry& entry,
                      Domain_Setting& setting);
  bool update_vm_cdroms(const CNware_Backup_Set& set, const std::string& host_id,
                        Domain_Setting& setting);
  // 0 to go on (names possibly changed), 1 to skip the machine, -1 on error.
  int handle_duplicate(std::string& name, std::string& domain_name);
  int handle_duplicate_name(std::string& name);
  int handle_duplicate_domain_name(std::string& domain_name);
  // Reads whether the backup service flags the resource "protected".
  bool read_protected_flag(const std::string& resource_uuid);
  void delete_residual_vms();
  void add_residual_vms(const std::string& id);
  void remove_residual_vms(const std::string& id);

  bool protected_flag_ = false;
  std::vector<Restore_Entry> entries_;
  json_spirit::Array skipped_vms_;
  size_t ignored_vms_ = 0;  // of skipped_vms_, those the rule "ignore" left
  std::unique_ptr<corvanta::RESTful_Catalog_Operator> catalog_op_;
  std::map<std::string, Storage_Pool> storage_pool_cache_;
  corvanta::Pool_Info pool_info_;
  Restore_Params params_;

 private:
  bool init_servant_for(corvanta::Servant& servant, const json_spirit::Value& task,
                        const std::string& lib_dir);
  // The end of every run after the options: created machines that did not
  // succeed are deleted, skipped names are reported.
  void finish();

  mutable std::mutex residual_lock_;
  std::set<std::string> residual_vms_;
};

}  // namespace cnware

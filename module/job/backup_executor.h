// Backup_Executor: one backup job run in the job process. It resolves the
// job source (machines, hosts, clusters, business groups, pools, tags) into
// machines, each once; reads the job options within their limits; prepares
// the servant parameters; and hands one "cnware.servant.backup" task per
// machine to the servant task scheduler (machines per host and per job
// limited, mount slots of the agent machine shared through the weight
// limit). The servants' results become the per-machine history (the job's
// "cnware" result), the byte totals, alerts and the outcome: true when every
// machine handed out succeeded, or there was none.
//
// Built for one run on the job thread; handle_vm_result() runs on the
// scheduler's threads (never two at once).
#pragma once

#include "host/storage/client_io.h"
#include "module/job/executor.h"
#include "module/job/params.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace cnware {

class Backup_Executor : public Executor {
 public:
  struct Entry {
    std::string id;
    std::string name;
    std::string owner_uuid;
    uint64_t weight = 0;

    json_spirit::Object dump() const;
    bool load(const json_spirit::Value& value);
    bool operator<(const Entry& o) const { return id < o.id; }
  };
  using Entry_Set = std::set<Entry>;
  using Entry_Handler =
      std::function<bool(API_Service& service, const std::string& id, Entry_Set& entries)>;

  explicit Backup_Executor(corvanta::Job* job);
  ~Backup_Executor() override;

  // Entry type -> handler: "VirtualMachine", "HostSystem", "Cluster",
  // "BusinessGroup", "Pool", "Tag".
  static const std::map<std::string, Entry_Handler>& entry_handlers();
  // Mount slots a machine needs: its disks outside distributed pools.
  template <typename Machine>
  static uint64_t calc_vm_weight(const Machine& vm);

  bool execute_i(const json_spirit::Object* options) override;
  virtual bool resolve_entries();
  virtual bool resolve_options();
  int handle_vm_result(const json_spirit::Object& reply);

  const Entry_Set& entries() const { return entries_; }
  const Backup_Params& params() const { return params_; }

 private:
  bool init_servant_for(corvanta::Servant& servant, const json_spirit::Value& task,
                        const std::string& lib_dir);
  // A servant that ended without a reply of its own (killed, crashed, over
  // its time limit) may have left its snapshot and attached volumes; the
  // next try of the machine clears them before it starts. Such a machine is
  // tried again while the job's retries last, then recorded as failed in
  // the history. -1 when the error reply is not of that kind.
  int handle_lost_servant(const json_spirit::Object& error) override;

  std::vector<std::string> excludes_;
  corvanta::Pool_Info pool_info_;
  Entry_Set entries_;
  Backup_Params params_;
  std::map<std::string, unsigned> lost_tries_;  // machine id -> tries without a reply
};

}  // namespace cnware

// Snapshot_Impl: one kind of machine snapshot behind one interface: make a
// snapshot, delete it (or residual ones of earlier runs), roll back to it.
// make() picks the kind: Internal_Snapshot (a CNware domain snapshot) or
// Extern_Snapshot (a custom snapshot, one new volume per disk). Refers to
// the machine record and the CNware session of its owner, which must outlive
// it; used by the thread that owns that session.
#pragma once

#include "module/client/api_service.h"
#include "module/client/dto/domain.h"
#include "module/servant/snapshot_value.h"

#include <memory>
#include <string>
#include <vector>

namespace cnware {

class Snapshot_Impl;
using Snapshot_ptr = std::unique_ptr<Snapshot_Impl>;

class Snapshot_Impl {
 public:
  Snapshot_Impl(const Domain& vm, API_Service& service) : vm_(vm), service_(service) {}
  virtual ~Snapshot_Impl() = default;
  Snapshot_Impl(const Snapshot_Impl&) = delete;
  Snapshot_Impl& operator=(const Snapshot_Impl&) = delete;

  // An Internal_Snapshot for INTERNAL, an Extern_Snapshot for EXTERNAL, null
  // otherwise.
  static Snapshot_ptr make(const Domain& vm, API_Service& service, Snapshot_Type type);

  // Snapshots the disks vol_ids (empty: every disk). A volume id that no
  // disk of the machine has is logged and yields a null value without asking
  // CNware.
  Snapshot_Value create(const std::string& name, const std::vector<std::string>& vol_ids);

  // Deletes the snapshot held in value.
  virtual bool del(const Snapshot_Value& value) = 0;
  // Deletes a snapshot by its key (name or id, see extract_key).
  virtual bool del(const std::string& key) = 0;
  // Deletes residual snapshots of earlier runs except those in excludes;
  // every deletion is tried, failures are logged.
  virtual bool del_all(const std::vector<std::string>& excludes) = 0;
  // Whether name is the machine's newest snapshot (false unless a kind knows).
  virtual bool is_last_snapshot(const std::string& name);
  // The key of the held snapshot ("" for a value of another kind).
  virtual std::string extract_key(const Snapshot_Value& value) = 0;
  // Reverts the machine to the snapshot.
  virtual bool rollback(const Snapshot_Value& value) = 0;

 protected:
  // The kind's own creation; vol_ids are known disks of the machine.
  virtual Snapshot_Value create_i(const std::string& name,
                                  const std::vector<std::string>& vol_ids) = 0;

  // The machine's disk with vol_id; null when there is none.
  const Disk* find_disk(const std::string& vol_id) const;

  const Domain& vm_;
  API_Service& service_;
};

}  // namespace cnware

/*
 * Implements the kind-independent parts of machine snapshots: the factory, the check that
 * requested volumes belong to the machine before create_i() runs, and the disk lookup.
 */
#include "module/servant/snapshot_impl.h"

#include "host/log.h"
#include "module/servant/extern_snapshot.h"
#include "module/servant/internal_snapshot.h"

#include <new>

namespace cnware {

Snapshot_ptr Snapshot_Impl::make(const Domain& vm, API_Service& service, Snapshot_Type type) {
  switch (type) {
    case Snapshot_Type::INTERNAL:
      // Also null when allocation fails, since nothrow new is used.
      return Snapshot_ptr(new (std::nothrow) Internal_Snapshot(vm, service));
    case Snapshot_Type::EXTERNAL:
      return Snapshot_ptr(new (std::nothrow) Extern_Snapshot(vm, service));
    default:
      return nullptr;
  }
}

Snapshot_Value Snapshot_Impl::create(const std::string& name,
                                     const std::vector<std::string>& vol_ids) {
  // Every id is checked before any snapshot is made; an empty list goes straight to create_i().
  for (const std::string& id : vol_ids) {
    if (!find_disk(id)) {
      VLOG_ERROR("Unknown volume id %s to create snapshot.\n", id.c_str());
      return Snapshot_Value();
    }
  }
  return create_i(name, vol_ids);
}

bool Snapshot_Impl::is_last_snapshot(const std::string&) {
  return false;
}

const Disk* Snapshot_Impl::find_disk(const std::string& vol_id) const {
  for (const Disk& disk : vm_.disks)
    if (disk.vol_id == vol_id) return &disk;
  return nullptr;
}

}  // namespace cnware

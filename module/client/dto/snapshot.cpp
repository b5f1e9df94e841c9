/*
 * Converts snapshot records to and from CNware JSON. Domain_Snapshot and Custom_Domain_Snapshot
 * both load and dump, while the three setting types only dump request bodies. A custom snapshot
 * reads its disk list as an array of Disk_Info objects.
 */
#include "module/client/dto/snapshot.h"

namespace cnware {

using namespace json_spirit;

bool Domain_Snapshot::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load domain snapshot, details: %s.\n", [&] {
    // parentName and description may be absent, and the dump leaves them out when empty.
    extract_or_throw(obj)("name", name)("parentName", parent_name, FG_NOTHROW)(
        "description", description, FG_NOTHROW)("creationTime", create_time)("domainId", domain_id)(
        "isCurrentSnapshot", is_current_snap)("isMemorySnapshot", is_memory_snap)("state", state);
  });
}

void Domain_Snapshot::operator>>(Object& obj) const {
  insert(obj)("name", name)("parentName", parent_name | skip_empty)(
      "description", description | skip_empty)("creationTime", create_time)("domainId", domain_id)(
      "isCurrentSnapshot", is_current_snap)("isMemorySnapshot", is_memory_snap)("state", state);
}

void Domain_Snapshot_Setting::operator>>(Object& obj) const {
  // All four keys are always written, even an empty description or an empty disk list.
  insert(obj)("name", name)("isMemorySnapshot", is_memory_snap)("description", description)(
      "snapDisks", snap_disks);
}

void Delete_Domain_Snapshot_Setting::operator>>(Object& obj) const {
  insert(obj)("isDeleteChildren", is_delete_children);
}

void Custom_Domain_Snapshot_Setting::operator>>(Object& obj) const {
  // The disk list is left out when it is empty.
  insert(obj)("snapDisks", snap_disks | skip_empty);
}

bool Disk_Info::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load disk info, details: %s.\n", [&] {
    // All five keys are required.
    extract_or_throw(obj)("volId", vol_id)("volName", vol_name)("originVolId", origin_vol_id)(
        "storagePoolId", storage_pool_id)("storagePoolName", storage_pool_name);
  });
}

void Disk_Info::operator>>(Object& obj) const {
  insert(obj)("volId", vol_id)("volName", vol_name)("originVolId", origin_vol_id)(
      "storagePoolId", storage_pool_id)("storagePoolName", storage_pool_name);
}

bool Custom_Domain_Snapshot::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load custom domain snapshot, details: %s.\n", [&] {
    const Array* infos = nullptr;
    // The key is required, so infos is non-null by the time it is dereferenced below.
    extract_or_throw(obj)("id", id)("domainId", domain_id)("hostId", host_id)("diskInfoList",
                                                                              infos);
    // Fills disk_infos with one Disk_Info for each element of the array.
    trans_array_to_throw(disk_infos, *infos);
  });
}

void Custom_Domain_Snapshot::operator>>(Object& obj) const {
  insert(obj)("id", id)("domainId", domain_id)("hostId", host_id)("diskInfoList", disk_infos);
}

}  // namespace cnware

/*
 * Binds storage pool records and their host relations to and from JSON objects. Each operator<<
 * reads fields with extract_or_throw inside CNWARE_LOAD, which takes a failure message and yields
 * a bool. Each operator>> writes the fields back with insert. The pool reads its host list from
 * "spHostRelationRspList" and converts each element into a Host_Relation. Keys that are optional
 * on read are skipped on write when zero or empty, so a loaded pool writes back the same set of
 * keys.
 */
#include "module/client/dto/storage_pool.h"

namespace cnware {

using namespace json_spirit;

bool Storage_Pool::Host_Relation::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load host relation, details: %s.\n", [&] {
    // Only clusterId and path are marked FG_NOTHROW; each other key must be present for the load
    // to succeed.
    extract_or_throw(obj)("active", active)("clusterId", cluster_id, FG_NOTHROW)("hostId", host_id)(
        "id", id)("path", path, FG_NOTHROW)("poolId", pool_id)("storagePoolId", storage_pool_id)(
        "storagePoolName", storage_pool_name);
  });
}

void Storage_Pool::Host_Relation::operator>>(Object& obj) const {
  // cluster_id and path are written only when non-empty, the counterpart of their optional read.
  insert(obj)("active", active)("clusterId", cluster_id | skip_empty)("hostId", host_id)("id", id)(
      "path", path | skip_empty)("poolId", pool_id)("storagePoolId", storage_pool_id)(
      "storagePoolName", storage_pool_name);
}

bool Storage_Pool::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load storage pool, details: %s.\n", [&] {
    const Array* relations = nullptr;
    // The four size fields, remark and the relation list may be missing; when they are, they keep
    // their current values (0 or empty for a fresh record).
    extract_or_throw(obj)("allocation", allocation, FG_NOTHROW)("available", available, FG_NOTHROW)(
        "capacity", capacity, FG_NOTHROW)("id", id)("name", name)("remark", remark, FG_NOTHROW)(
        "status", status)("storageResourceId", storage_resource_id)(
        "storageResourceName", storage_resource_name)("storageSanId", storage_san_id)(
        "storageSanName", storage_san_name)("storageType", storage_type)("type", type)(
        "useType", use_type)("usedCapacity", used_capacity, FG_NOTHROW)("spHostRelationRspList",
                                                                        relations, FG_NOTHROW);
    // A missing or empty list leaves host_relation untouched. Conversion runs only on a non-null,
    // non-empty array, so the pointer is never dereferenced while null.
    if (relations && !relations->empty()) trans_array_to_throw(host_relation, *relations);
  });
}

void Storage_Pool::operator>>(Object& obj) const {
  // Size fields equal to 0 are omitted, mirroring their optional read. The relation list is always
  // written, even when empty.
  insert(obj)("allocation", allocation | skip_if(allocation == 0))(
      "available", available | skip_if(available == 0))(
      "capacity", capacity | skip_if(capacity == 0))("id", id)("name", name)(
      "remark", remark | skip_empty)("status", status)("storageResourceId", storage_resource_id)(
      "storageResourceName", storage_resource_name)("storageSanId", storage_san_id)(
      "storageSanName", storage_san_name)("storageType", storage_type)("type", type)(
      "useType", use_type)("usedCapacity", used_capacity | skip_if(used_capacity == 0))(
      "spHostRelationRspList", host_relation);
}

}  // namespace cnware

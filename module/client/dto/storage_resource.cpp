/*
 * Binds a storage resource record to and from JSON, key for key. Only remark is optional on read
 * and omitted on write when empty. use_capacity travels under the key "usedCapacity".
 */
#include "module/client/dto/storage_resource.h"

namespace cnware {

using namespace json_spirit;

bool Storage_Resource::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load storage resource, details: %s.\n", [&] {
    // Every key except remark is required, so an object missing any one of them fails the whole
    // load.
    extract_or_throw(obj)("available", available)("capacity", capacity)("hostNum", host_num)(
        "id", id)("joinType", join_type)("naa", naa)("remark", remark, FG_NOTHROW)(
        "resourceName", resource_name)("status", status)("storagePoolId", storage_pool_id)(
        "storagePoolName", storage_pool_name)("storageSanId", storage_san_id)(
        "storeType", store_type)("usedCapacity", use_capacity)("wwn", wwn);
  });
}

void Storage_Resource::operator>>(Object& obj) const {
  insert(obj)("available", available)("capacity", capacity)("hostNum", host_num)("id", id)(
      "joinType", join_type)("naa", naa)("remark", remark | skip_empty)(
      "resourceName", resource_name)("status", status)("storagePoolId", storage_pool_id)(
      "storagePoolName", storage_pool_name)("storageSanId", storage_san_id)(
      "storeType", store_type)("usedCapacity", use_capacity)("wwn", wwn);
}

}  // namespace cnware

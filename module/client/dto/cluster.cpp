/*
 * Binds Cluster to CNware's JSON keys: id, name, poolId and poolName are extracted without
 * FG_NOTHROW, remark is optional on load, and an empty remark is left out of the dump.
 */
#include "module/client/dto/cluster.h"

namespace cnware {

using namespace json_spirit;

bool Cluster::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load cluster, details: %s.\n", [&] {
    extract_or_throw(obj)("id", id)("name", name)("poolId", pool_id)("poolName", pool_name)(
        "remark", remark, FG_NOTHROW);
  });
}

void Cluster::operator>>(Object& obj) const {
  insert(obj)("id", id)("name", name)("poolId", pool_id)("poolName", pool_name)(
      "remark", remark | skip_empty);
}

}  // namespace cnware

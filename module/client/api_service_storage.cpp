// Storage volumes, pools, stores and resources.
#include "module/client/api_service.h"
#include "module/client/dto/dto.h"

namespace cnware {

using corvanta::HTTP_Request;

bool API_Service::list_storage_volumes(const std::string& pool_id,
                                       std::vector<Storage_Volume>& volumes, Error* error) {
  // The storage pool id fills the storagePoolId slot of the volume-list URI, so volumes are listed
  // per pool and no condition is sent.
  return list_resources_by_page(generate_uri(LIST_STORAGE_VOLUMES, {{"storagePoolId", pool_id}}),
                                volumes, error);
}

bool API_Service::list_storage_volumes_name_like(const std::string& pool_id,
                                                 const std::string& name,
                                                 std::vector<Storage_Volume>& volumes,
                                                 Error* error) {
  // nameLike is the only parameter; the pool still comes from the URI.
  return list_resources_by_page(generate_uri(LIST_STORAGE_VOLUMES, {{"storagePoolId", pool_id}}),
                                Condition{{"nameLike", name}}, volumes, error);
}

bool API_Service::create_storage_volume(const std::string& pool_id,
                                        const Storage_Volume_Setting& setting, std::string& id,
                                        Error* error) {
  // Creation is a POST through run_task with the setting, and passing &id gives run_task somewhere
  // to write the id it gets back.
  return run_task(generate_uri(CREATE_STORAGE_VOLUME, {{"storagePoolId", pool_id}}),
                  HTTP_Request::HTTP_POST, setting, &id, error);
}

bool API_Service::query_storage_volume(const std::string& vol_id, Storage_Volume& volume,
                                       Error* error) {
  // Single-object storage queries here pass "data" as the extra query_resource argument; the
  // inventory queries do not.
  return query_resource(generate_uri(QUERY_STORAGE_VOLUME, {{"volId", vol_id}}), volume, error,
                        "data");
}

bool API_Service::delete_storage_volume(const std::string& vol_id,
                                        const Delete_Storage_Volume_Setting& setting,
                                        Error* error) {
  // Deletion also goes through run_task as a POST, but passes nullptr since no id is returned to
  // the caller.
  return run_task(generate_uri(DELETE_STORAGE_VOLUME, {{"volId", vol_id}}), HTTP_Request::HTTP_POST,
                  setting, nullptr, error);
}

bool API_Service::batch_delete_storage_volumes(const std::string& pool_id,
                                               const Batch_Delete_Storage_Volumes_Setting& setting,
                                               Error* error) {
  // The batch delete is scoped by storagePoolId in the URI, with nullptr for the id as in the
  // single delete.
  return run_task(generate_uri(BATCH_DELETE_STORAGE_VOLUMES, {{"storagePoolId", pool_id}}),
                  HTTP_Request::HTTP_POST, setting, nullptr, error);
}

bool API_Service::list_storage_pools(std::vector<Storage_Pool>& pools, Error* error) {
  return list_resources_by_page(generate_uri(LIST_STORAGE_POOLS), pools, error);
}

bool API_Service::list_storage_pools_in_host(const std::string& host_id,
                                             std::vector<Storage_Pool>& pools, Error* error) {
  // hostId is sent as a condition on the general pool listing, not in the URI.
  return list_resources_by_page(generate_uri(LIST_STORAGE_POOLS), Condition{{"hostId", host_id}},
                                pools, error);
}

bool API_Service::list_storage_pools_in_host_name_like(const std::string& host_id,
                                                       const std::string& name,
                                                       std::vector<Storage_Pool>& pools,
                                                       Error* error) {
  // Both keys go in one Condition, combining the host and name filters of the two methods above.
  return list_resources_by_page(generate_uri(LIST_STORAGE_POOLS),
                                Condition{{"hostId", host_id}, {"nameLike", name}}, pools, error);
}

bool API_Service::query_storage_pool(const std::string& pool_id, Storage_Pool& pool, Error* error) {
  return query_resource(generate_uri(QUERY_STORAGE_POOL, {{"storagePoolId", pool_id}}), pool, error,
                        "data");
}

bool API_Service::query_storage_pool_by_path(const std::string& path, const std::string& host_id,
                                             Storage_Pool& pool, Error* error) {
  // FORMAT's %s receives the specific reason in both error paths below.
  static const char* const FORMAT = "Failed to query storage pool by path, %s.\n";
  if (path.empty() || host_id.empty()) {
    // Names whichever argument is empty: both empty gives "path and host_id", only path empty
    // gives "path", otherwise "host_id".
    const char* which = path.empty() && host_id.empty() ? "path and host_id"
                        : path.empty()                  ? "path"
                                                        : "host_id";
    report(error, FORMAT, std::string("invalid arguments, ") + which + " is empty");
    return false;
  }
  std::vector<Storage_Pool> pools;
  // Candidates are only the pools the host lists; a listing failure returns false with error as
  // the lister set it.
  if (!list_storage_pools_in_host(host_id, pools, error)) return false;
  for (Storage_Pool& candidate : pools) {
    for (const Storage_Pool::Host_Relation& rel : candidate.host_relation) {
      // A relation with an empty path matches by exact pool name; otherwise it matches when
      // rel.path occurs anywhere in path. Example: path /data/vm1/disk.img and rel.path /data
      // match, and so would /backup/data/x, since find is not anchored.
      bool match = rel.path.empty() ? path == rel.storage_pool_name
                                    : path.find(rel.path) != std::string::npos;
      if (match) {
        // The first matching pool wins; moving it out costs nothing because the local list is
        // discarded on return.
        pool = std::move(candidate);
        return true;
      }
    }
  }
  // Reached only when no relation of any listed pool matched, including when the host has no
  // pools.
  report(error, FORMAT, "not found when query with path[" + path + "], host_id[" + host_id + "]");
  return false;
}

bool API_Service::list_storage_stores(std::vector<Storage_Store>& stores, Error* error) {
  // Storage stores are listed with a POST and empty Query_Params, through the overload that takes
  // the HTTP method first.
  return list_resources_by_page(HTTP_Request::HTTP_POST, generate_uri(LIST_STORAGE_STORES),
                                Query_Params(), stores, error);
}

bool API_Service::list_storage_stores_by_type(Query_Store_Type type,
                                              std::vector<Storage_Store>& stores, Error* error) {
  Query_Params params;
  // storeType is sent as an integer Value of the enumerator.
  params.filter("storeType", Value(static_cast<int>(type)));
  return list_resources_by_page(HTTP_Request::HTTP_POST, generate_uri(LIST_STORAGE_STORES), params,
                                stores, error);
}

bool API_Service::query_storage_store(const std::string& store_id, Storage_Store& store,
                                      Error* error) {
  return query_resource(generate_uri(QUERY_STORAGE_STORE, {{"storeId", store_id}}), store, error,
                        "data");
}

bool API_Service::add_ip_san_store(const IP_SAN_Store_Setting& setting, std::string& id,
                                   Error* error) {
  return run_task(generate_uri(ADD_IP_SAN_STORE), HTTP_Request::HTTP_POST, setting, &id, error);
}

bool API_Service::add_rbd_store(const IP_SAN_Store_Setting& setting, std::string& id,
                                Error* error) {
  return run_task(generate_uri(ADD_RBD_STORE), HTTP_Request::HTTP_POST, setting, &id, error);
}

bool API_Service::list_storage_resources_by_type(Query_Resource_Type type,
                                                 std::vector<Storage_Resource>& resources,
                                                 Error* error) {
  Query_Params params;
  // Unlike stores, the resource type is sent as a decimal string, so an enumerator of value 2
  // becomes "2"; filter returns the params, so the two calls chain.
  params.filter("needStoragePoolName", Value("true"))
      .filter("storeType", Value(std::to_string(static_cast<int>(type))));
  return list_resources_by_page(HTTP_Request::HTTP_POST, generate_uri(LIST_STORAGE_RESOURCES),
                                params, resources, error);
}

bool API_Service::query_storage_resource(const std::string& resource_id, Storage_Resource& resource,
                                         Error* error) {
  return query_resource(generate_uri(QUERY_STORAGE_RESOURCE, {{"resourceId", resource_id}}),
                        resource, error, "data");
}

}  // namespace cnware

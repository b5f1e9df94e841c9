// Pools, clusters, hosts and port groups.
#include "module/client/api_service.h"
#include "module/client/dto/dto.h"

#include <algorithm>

namespace cnware {

// Pools are listed with no condition, unlike clusters and hosts, which always send a default one.
bool API_Service::list_pools(std::vector<Pool>& pools, Error* error) {
  return list_resources_by_page(generate_uri(LIST_POOLS), pools, error);
}

bool API_Service::list_pools_name_like(const std::string& name, std::vector<Pool>& pools,
                                       Error* error) {
  // nameLike is the only parameter, since pools have no default condition.
  return list_resources_by_page(generate_uri(LIST_POOLS), Condition{{"nameLike", name}}, pools,
                                error);
}

bool API_Service::query_pool(const std::string& pool_id, Pool& pool, Error* error) {
  // The id goes to generate_uri for the poolId slot of QUERY_POOL, not into a Condition.
  return query_resource(generate_uri(QUERY_POOL, {{"poolId", pool_id}}), pool, error);
}

bool API_Service::list_clusters(std::vector<Cluster>& clusters, Error* error) {
  // Clusters use list_resources, not the paged lister, with DEFAULT_LIST_CLUSTER_COND setting
  // needPoolName to true.
  return list_resources(generate_uri(LIST_CLUSTERS), DEFAULT_LIST_CLUSTER_COND, clusters, error);
}

bool API_Service::list_clusters_in_pool(const std::string& pool_id, std::vector<Cluster>& clusters,
                                        Error* error) {
  // with is called on the const shared default, so poolId lands in the condition it returns and
  // the default stays unchanged for other callers.
  return list_resources(generate_uri(LIST_CLUSTERS),
                        DEFAULT_LIST_CLUSTER_COND.with("poolId", pool_id), clusters, error);
}

bool API_Service::list_clusters_name_like(const std::string& name, std::vector<Cluster>& clusters,
                                          Error* error) {
  return list_resources(generate_uri(LIST_CLUSTERS),
                        DEFAULT_LIST_CLUSTER_COND.with("nameLike", name), clusters, error);
}

bool API_Service::query_cluster(const std::string& cluster_id, Cluster& cluster, Error* error) {
  // The single-cluster query sends the listing default too, so needPoolName is set here as well.
  return query_resource(generate_uri(QUERY_CLUSTER, {{"clusterId", cluster_id}}),
                        DEFAULT_LIST_CLUSTER_COND, cluster, error);
}

bool API_Service::query_cluster_resource(const std::string& cluster_id, Cluster_Resource& resource,
                                         Error* error) {
  return query_resource(generate_uri(QUERY_CLUSTER_RESOURCE, {{"clusterId", cluster_id}}), resource,
                        error);
}

bool API_Service::list_hosts(std::vector<Host>& hosts, Error* error) {
  // DEFAULT_LIST_HOST_COND sets four need* flags: pool name, cluster name, host rate and storage
  // rate.
  return list_resources_by_page(generate_uri(LIST_HOSTS), DEFAULT_LIST_HOST_COND, hosts, error);
}

bool API_Service::list_hosts_in_pool(const std::string& pool_id, std::vector<Host>& hosts,
                                     bool not_in_cluster, Error* error) {
  // A copy is needed because filter changes its object and the shared default is const.
  Condition cond = DEFAULT_LIST_HOST_COND;
  // An empty pool_id adds no poolId filter, so hosts of every pool are requested.
  if (!pool_id.empty()) cond.filter("poolId", pool_id);
  if (!list_resources_by_page(generate_uri(LIST_HOSTS), cond, hosts, error)) return false;
  // Hosts whose cluster_id is non-empty are dropped on the client once the listing returns, and
  // erase-remove keeps the rest in order. Example: [h1 in cluster c1, h2 with empty cluster_id]
  // becomes [h2].
  if (not_in_cluster)
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                               [](const Host& h) { return !h.cluster_id.empty(); }),
                hosts.end());
  return true;
}

bool API_Service::list_hosts_in_cluster(const std::string& cluster_id, std::vector<Host>& hosts,
                                        Error* error) {
  // with leaves the const host default unchanged here and in the name search below.
  return list_resources_by_page(generate_uri(LIST_HOSTS),
                                DEFAULT_LIST_HOST_COND.with("clusterId", cluster_id), hosts, error);
}

bool API_Service::list_hosts_name_like(const std::string& name, std::vector<Host>& hosts,
                                       Error* error) {
  return list_resources_by_page(generate_uri(LIST_HOSTS),
                                DEFAULT_LIST_HOST_COND.with("nameLike", name), hosts, error);
}

bool API_Service::query_host(const std::string& host_id, Host& host, Error* error) {
  // DEFAULT_QUERY_HOST_COND is a copy of the listing default, so one host gets the same four extra
  // fields.
  return query_resource(generate_uri(QUERY_HOST, {{"hostId", host_id}}), DEFAULT_QUERY_HOST_COND,
                        host, error);
}

bool API_Service::query_host_free_memory(const std::string& host_id, Host_Memory& memory,
                                         Error* error) {
  // Free memory and the resource summary are keyed only by hostId in the URI and send no
  // condition.
  return query_resource(generate_uri(QUERY_HOST_FREE_MEMORY, {{"hostId", host_id}}), memory, error);
}

bool API_Service::query_host_resource(const std::string& host_id, Host_Resource& resource,
                                      Error* error) {
  return query_resource(generate_uri(QUERY_HOST_RESOURCE, {{"hostId", host_id}}), resource, error);
}

bool API_Service::list_port_groups(const std::string& host_id, std::vector<Port_Group>& groups,
                                   Error* error) {
  // host_id fills the hostId slot of the URI, so port groups are listed per host; the name search
  // adds nameLike as a Condition.
  return list_resources_by_page(generate_uri(LIST_PORT_GROUPS, {{"hostId", host_id}}), groups,
                                error);
}

bool API_Service::list_port_groups_name_like(const std::string& host_id, const std::string& name,
                                             std::vector<Port_Group>& groups, Error* error) {
  return list_resources_by_page(generate_uri(LIST_PORT_GROUPS, {{"hostId", host_id}}),
                                Condition{{"nameLike", name}}, groups, error);
}

}  // namespace cnware

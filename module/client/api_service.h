// API_Service: one CNware session with the typed operations the module uses.
//
// init() binds the transport and logs in; every operation then returns true
// on success. On failure an operation fills the caller's Error (when one is
// given, silently) with CNware's error envelope, or logs
// "Failed to <METHOD> <path>, <error text>.\n". Paged listings ask for 100
// records per page and append every page to the caller's list; a page that
// reports no records before the total is reached fails the listing instead of
// asking again forever. Nothing is cached. One thread uses an instance at a
// time; separate threads use separate instances.
#pragma once

#include "host/loose_version.h"
#include "module/client/api_request.h"
#include "module/client/api_response.h"
#include "module/client/condition.h"
#include "module/client/dto/task.h"
#include "module/client/restful_client.h"
#include "module/client/uri.h"
#include "module/common/login_info.h"
#include "module/common/value_names.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cnware {

struct Boot_Setting;
struct Bridge_Interface;
struct Bridge_Interface_Setting;
struct Cluster;
struct Cluster_Resource;
struct Custom_Domain_Snapshot;
struct Custom_Domain_Snapshot_Setting;
struct Batch_Delete_Storage_Volumes_Setting;
struct Delete_Storage_Volume_Setting;
struct Disk;
struct Disk_Setting;
struct Domain;
struct Domain_Business_Group;
struct Domain_Business_Group_Setting;
struct Domain_Existence;
struct Domain_Setting;
struct Domain_Simplify;
struct Domain_Snapshot;
struct Domain_Snapshot_Setting;
struct Host;
struct Host_Memory;
struct Host_Resource;
struct IP_SAN_Store_Setting;
struct Pool;
struct Port_Group;
struct Product;
struct Resource;
struct Resource_Associated_Tag;
struct Role;
struct Secret;
struct Storage_Pool;
struct Storage_Resource;
struct Storage_Store;
struct Storage_Volume;
struct Storage_Volume_Setting;
struct Tag;
struct User;

class API_Service : public RESTful_Client {
 public:
  static constexpr uint64_t PAGE_SIZE = 100;
  // Most records one paged listing may hold unless set otherwise
  // (set_max_list_records, or CORVANTA_CNWARE_MAX_LIST_RECORDS in the
  // environment): a platform that reports more is refused at its first page
  // instead of being paged until memory runs out.
  static constexpr uint64_t DEFAULT_MAX_LIST_RECORDS = 1000000;

  API_Service();
  void set_max_list_records(uint64_t n) { max_list_records_ = n; }
  uint64_t max_list_records() const { return max_list_records_; }

  // Binds the transport to the platform and logs in; the result is kept as
  // the service's state (operator bool).
  bool init(const Login_Info& info);
  explicit operator bool() const { return init_; }

  // ---- generic helpers ----

  bool send_request(API_Request& req, API_Response& rsp, Error* error = nullptr);

  // GET of one record (from the whole answer, or from the object under field).
  template <typename T>
  bool query_resource(const std::string& path, T& record, Error* error = nullptr,
                      const char* field = nullptr) {
    return query_resource(path, Condition(), record, error, field);
  }
  template <typename T>
  bool query_resource(const std::string& path, const Condition& cond, T& record,
                      Error* error = nullptr, const char* field = nullptr) {
    API_Request req(corvanta::HTTP_Request::HTTP_GET, path);
    if (!cond.empty() && !req.add_parameters(cond.get_cond())) return false;
    API_Response_T<T> rsp(field);
    if (!send_request(req, rsp, error)) return false;
    rsp.move(record);
    return true;
  }

  // GET of a whole list in one answer; replaces the caller's list.
  template <typename T>
  bool list_resources(const std::string& path, std::vector<T>& list, Error* error = nullptr,
                      const char* field = nullptr) {
    return list_resources(path, Condition(), list, error, field);
  }
  template <typename T>
  bool list_resources(const std::string& path, const Condition& cond, std::vector<T>& list,
                      Error* error = nullptr, const char* field = nullptr) {
    API_Request req(corvanta::HTTP_Request::HTTP_GET, path);
    if (!cond.empty() && !req.add_parameters(cond.get_cond())) return false;
    API_Response_T<T, true> rsp(field);
    if (!send_request(req, rsp, error)) return false;
    rsp.move(list);
    return true;
  }

  // GET of a paged list, every page appended to the caller's list (records of
  // pages read before a failure stay).
  template <typename T>
  bool list_resources_by_page(const std::string& path, std::vector<T>& list,
                              Error* error = nullptr) {
    return list_resources_by_page(path, Condition(), list, error);
  }
  template <typename T>
  bool list_resources_by_page(const std::string& path, const Condition& cond, std::vector<T>& list,
                              Error* error = nullptr) {
    API_Request req(corvanta::HTTP_Request::HTTP_GET, path);
    API_Pageable_Response_T<T> rsp;
    Condition page = cond;
    uint64_t index = 0, fetched = 0;
    for (;;) {
      page.start(index).size(PAGE_SIZE);
      if (!req.add_parameters(page.get_cond())) return false;
      if (!send_request(req, rsp, error)) return false;
      rsp.append_move(list);
      if (!next_page(req, rsp, index, fetched, error)) return false;
      if (fetched >= rsp.total()) return true;
    }
  }
  // A paged list asked for with a JSON body (the parameters plus "start" and
  // "size" as strings).
  template <typename T>
  bool list_resources_by_page(int method, const std::string& path, const Query_Params& params,
                              std::vector<T>& list, Error* error = nullptr) {
    API_Pageable_Response_T<T> rsp;
    Query_Params page = params;
    uint64_t index = 0, fetched = 0;
    for (;;) {
      page.start(index).size(PAGE_SIZE);
      API_Request_Ref<Query_Params> req(method, path, page);
      if (!send_request(req, rsp, error)) return false;
      rsp.append_move(list);
      if (!next_page(req, rsp, index, fetched, error)) return false;
      if (fetched >= rsp.total()) return true;
    }
  }

  static std::string generate_uri(URI_Type type,
                                  const std::map<std::string, std::string>& params = {}) {
    return cnware::generate_uri(type, params);
  }

  // ---- identity ----

  // The product version parsed into version.
  bool get_version(corvanta::Loose_Version& version, Error* error = nullptr);
  // The first user whose login name contains login_name; false when none.
  bool query_user(const std::string& login_name, User& user, Error* error = nullptr);
  // Like query_user, but of the users listed the one whose login name is
  // exactly login_name wins (the first listed when none is): a name-like
  // search also lists users whose names merely contain it.
  bool query_login_user(const std::string& login_name, User& user, Error* error = nullptr);
  bool query_role(const std::string& role_id, Role& role, Error* error = nullptr);
  bool list_secrets(std::vector<Secret>& secrets, Error* error = nullptr);

  // ---- inventory ----

  bool list_pools(std::vector<Pool>& pools, Error* error = nullptr);
  bool list_pools_name_like(const std::string& name, std::vector<Pool>& pools,
                            Error* error = nullptr);
  bool query_pool(const std::string& pool_id, Pool& pool, Error* error = nullptr);
  bool list_clusters(std::vector<Cluster>& clusters, Error* error = nullptr);
  bool list_clusters_in_pool(const std::string& pool_id, std::vector<Cluster>& clusters,
                             Error* error = nullptr);
  bool list_clusters_name_like(const std::string& name, std::vector<Cluster>& clusters,
                               Error* error = nullptr);
  bool query_cluster(const std::string& cluster_id, Cluster& cluster, Error* error = nullptr);
  bool query_cluster_resource(const std::string& cluster_id, Cluster_Resource& resource,
                              Error* error = nullptr);
  bool list_hosts(std::vector<Host>& hosts, Error* error = nullptr);
  // With not_in_cluster, hosts that belong to a cluster are left out.
  bool list_hosts_in_pool(const std::string& pool_id, std::vector<Host>& hosts,
                          bool not_in_cluster = false, Error* error = nullptr);
  bool list_hosts_in_cluster(const std::string& cluster_id, std::vector<Host>& hosts,
                             Error* error = nullptr);
  bool list_hosts_name_like(const std::string& name, std::vector<Host>& hosts,
                            Error* error = nullptr);
  bool query_host(const std::string& host_id, Host& host, Error* error = nullptr);
  bool query_host_free_memory(const std::string& host_id, Host_Memory& memory,
                              Error* error = nullptr);
  bool query_host_resource(const std::string& host_id, Host_Resource& resource,
                           Error* error = nullptr);
  bool list_port_groups(const std::string& host_id, std::vector<Port_Group>& groups,
                        Error* error = nullptr);
  bool list_port_groups_name_like(const std::string& host_id, const std::string& name,
                                  std::vector<Port_Group>& groups, Error* error = nullptr);

  // ---- machines ----

  bool list_domains(std::vector<Domain_Simplify>& domains, Error* error = nullptr);
  bool list_domains_in_pool(const std::string& pool_id, std::vector<Domain_Simplify>& domains,
                            Error* error = nullptr);
  bool list_domains_in_cluster(const std::string& cluster_id, std::vector<Domain_Simplify>& domains,
                               Error* error = nullptr);
  bool list_domains_in_host(const std::string& host_id, std::vector<Domain_Simplify>& domains,
                            Error* error = nullptr);
  bool list_domains_name_like(const std::string& name, std::vector<Domain_Simplify>& domains,
                              Error* error = nullptr);
  // The machines of a business group (optionally those whose name contains
  // name), read in full from the machine listing.
  bool list_domains_in_business_group(const std::string& group_id,
                                      std::vector<Domain_Simplify>& domains,
                                      Error* error = nullptr);
  bool list_domains_in_business_group(const std::string& group_id, const std::string& name,
                                      std::vector<Domain_Simplify>& domains,
                                      Error* error = nullptr);
  bool query_domain(const std::string& domain_id, Domain& domain, Error* error = nullptr);
  // The first machine the condition lists, queried in full; false when none.
  bool query_domain(const Condition& cond, Domain& domain, Error* error = nullptr);
  bool query_domain_by_name(const std::string& name, Domain& domain, Error* error = nullptr);
  bool query_domain_by_domainname(const std::string& name, Domain& domain, Error* error = nullptr);
  bool check_name_unique(const std::string& name, Domain_Existence& existence,
                         Error* error = nullptr);
  bool check_domain_name_unique(const std::string& name, Domain_Existence& existence,
                                Error* error = nullptr);
  // Creates the machine with its classical interfaces, waits, then adds its
  // VPC interfaces one by one. id receives the new machine's id.
  bool create_domain(const Domain_Setting& setting, std::string& id, Error* error = nullptr);
  bool delete_domain(const std::string& domain_id, Delete_Domain_Type type, Error* error = nullptr);
  bool update_domain_boot(const std::string& domain_id, const Boot_Setting& boot,
                          Error* error = nullptr);
  bool list_domain_disks(const std::string& domain_id, std::vector<Disk>& disks,
                         Error* error = nullptr);
  bool add_domain_disk(const std::string& domain_id, const Disk_Setting& disk,
                       Error* error = nullptr);
  bool delete_domain_disk(const std::string& domain_id, const std::string& vol_id,
                          Delete_Disk_Type type, Error* error = nullptr);
  bool list_domain_interfaces(const std::string& domain_id,
                              std::vector<Bridge_Interface>& interfaces, Error* error = nullptr);
  bool add_domain_interface(const std::string& domain_id, const Bridge_Interface_Setting& nic,
                            Error* error = nullptr);
  bool start_domain(const std::string& domain_id, Error* error = nullptr);
  bool shutdown_domain(const std::string& domain_id, Error* error = nullptr);
  bool poweroff_domain(const std::string& domain_id, Error* error = nullptr);
  bool reboot_domain(const std::string& domain_id, Error* error = nullptr);
  bool sync_domains(const std::vector<std::string>& domain_ids, Error* error = nullptr);

  // ---- snapshots ----

  bool list_domain_snapshots(const std::string& domain_id, std::vector<Domain_Snapshot>& snapshots,
                             Error* error = nullptr);
  // Creates the snapshot, waits, then reads it back by its name.
  bool create_domain_snapshot(const std::string& domain_id, const Domain_Snapshot_Setting& setting,
                              Domain_Snapshot& snapshot, Error* error = nullptr);
  bool query_domain_snapshot(const std::string& domain_id, const std::string& snap_name,
                             Domain_Snapshot& snapshot, Error* error = nullptr);
  bool delete_domain_snapshot(const std::string& domain_id, const std::string& snap_name,
                              bool is_delete_children, Error* error = nullptr);
  bool revert_domain_snapshot(const std::string& domain_id, const std::string& snap_name,
                              Error* error = nullptr);
  // task_id receives the task id, which names the snapshot afterwards.
  bool create_custom_domain_snapshot(const std::string& domain_id,
                                     const Custom_Domain_Snapshot_Setting& setting,
                                     std::string& task_id, Error* error = nullptr);
  bool query_custom_domain_snapshot(const std::string& task_id, Custom_Domain_Snapshot& snapshot,
                                    Error* error = nullptr);
  bool delete_custom_domain_snapshot(const std::string& task_id, Error* error = nullptr);

  // ---- storage ----

  bool list_storage_volumes(const std::string& pool_id, std::vector<Storage_Volume>& volumes,
                            Error* error = nullptr);
  bool list_storage_volumes_name_like(const std::string& pool_id, const std::string& name,
                                      std::vector<Storage_Volume>& volumes, Error* error = nullptr);
  bool create_storage_volume(const std::string& pool_id, const Storage_Volume_Setting& setting,
                             std::string& id, Error* error = nullptr);
  bool query_storage_volume(const std::string& vol_id, Storage_Volume& volume,
                            Error* error = nullptr);
  bool delete_storage_volume(const std::string& vol_id,
                             const Delete_Storage_Volume_Setting& setting, Error* error = nullptr);
  bool batch_delete_storage_volumes(const std::string& pool_id,
                                    const Batch_Delete_Storage_Volumes_Setting& setting,
                                    Error* error = nullptr);
  bool list_storage_pools(std::vector<Storage_Pool>& pools, Error* error = nullptr);
  bool list_storage_pools_in_host(const std::string& host_id, std::vector<Storage_Pool>& pools,
                                  Error* error = nullptr);
  bool list_storage_pools_in_host_name_like(const std::string& host_id, const std::string& name,
                                            std::vector<Storage_Pool>& pools,
                                            Error* error = nullptr);
  bool query_storage_pool(const std::string& pool_id, Storage_Pool& pool, Error* error = nullptr);
  // The first pool of the host that has a relation matching path: a relation
  // without a path matches its pool's name, one with a path matches when that
  // path occurs in the given path.
  bool query_storage_pool_by_path(const std::string& path, const std::string& host_id,
                                  Storage_Pool& pool, Error* error = nullptr);
  bool list_storage_stores(std::vector<Storage_Store>& stores, Error* error = nullptr);
  bool list_storage_stores_by_type(Query_Store_Type type, std::vector<Storage_Store>& stores,
                                   Error* error = nullptr);
  bool query_storage_store(const std::string& store_id, Storage_Store& store,
                           Error* error = nullptr);
  bool add_ip_san_store(const IP_SAN_Store_Setting& setting, std::string& id,
                        Error* error = nullptr);
  bool add_rbd_store(const IP_SAN_Store_Setting& setting, std::string& id, Error* error = nullptr);
  bool list_storage_resources_by_type(Query_Resource_Type type,
                                      std::vector<Storage_Resource>& resources,
                                      Error* error = nullptr);
  bool query_storage_resource(const std::string& resource_id, Storage_Resource& resource,
                              Error* error = nullptr);

  // ---- tags and business groups ----

  bool list_tags(std::vector<Tag>& tags, Error* error = nullptr);
  bool list_tags_name_like(const std::string& name, std::vector<Tag>& tags, Error* error = nullptr);
  bool list_tags_associated_resource(const std::string& resource_id,
                                     const std::string& resource_type, std::vector<Tag>& tags,
                                     Error* error = nullptr);
  bool list_resources_associated_tag(const std::string& tag_id, std::vector<Resource>& resources,
                                     Error* error = nullptr);
  // The tag's machines, each queried in full; the first failure stops (the
  // machines appended before stay).
  bool list_domains_associated_tag(const std::string& tag_id, std::vector<Domain>& domains,
                                   Error* error = nullptr);
  bool associate_tags(const std::vector<Resource_Associated_Tag>& tags, Error* error = nullptr);
  // The roots of the business-group tree.
  bool list_domain_business_groups(std::vector<Domain_Business_Group>& groups,
                                   Error* error = nullptr);
  // The children of the group with that id; false when there is none.
  bool list_domain_business_groups(const std::string& root_id,
                                   std::vector<Domain_Business_Group>& groups,
                                   Error* error = nullptr);
  // Every group whose name contains name, appended to groups (deepest first);
  // a returned group's children hold only descendants that did not match.
  bool list_domain_business_groups_name_like(const std::string& name,
                                             std::vector<Domain_Business_Group>& groups,
                                             Error* error = nullptr);
  bool update_domain_business_group(const std::string& group_id,
                                    const Domain_Business_Group_Setting& setting,
                                    Error* error = nullptr);

  // ---- CNware tasks ----

  // Request with the condition as query parameters and no body; task_id
  // receives the id of the task it started.
  bool create_task(const std::string& path, int method, const Condition& cond, std::string& task_id,
                   Error* error = nullptr);
  // Request whose body is the dumped record; task_id receives the task id.
  template <typename T>
  bool create_task(const std::string& path, int method, const T& record, std::string& task_id,
                   Error* error = nullptr) {
    API_Request_Ref<T> req(method, path, record);
    return send_for_task(req, task_id, error);
  }
  // Request whose body is the dumped record; the answer is not interpreted (a
  // 2xx answer succeeds whatever its body; an error body still fills Error).
  template <typename T>
  bool create_task(const std::string& path, int method, const T& record, Error* error = nullptr) {
    API_Request_Ref<T> req(method, path, record);
    API_Response rsp(true);
    return send_request(req, rsp, error);
  }
  // Request without a body; the answer body is not read.
  bool create_task(const std::string& path, int method, Error* error = nullptr);
  // Requests whose body is {field: [dumped elements]}; without a task id the
  // answer is not interpreted, as above.
  template <typename T>
  bool create_batch_task(const std::string& path, int method, const std::vector<T>& list,
                         std::string& task_id, const char* field, Error* error = nullptr) {
    API_Request_Ref<T, true> req(method, path, list, field);
    return send_for_task(req, task_id, error);
  }
  template <typename T>
  bool create_batch_task(const std::string& path, int method, const std::vector<T>& list,
                         const char* field, Error* error = nullptr) {
    API_Request_Ref<T, true> req(method, path, list, field);
    API_Response rsp(true);
    return send_request(req, rsp, error);
  }
  // Polls the task at once, then after 1, 3, 7, 15 and 31 seconds and every
  // 60 seconds after that, until it ends. SUCCESS: true. CANCELED or FAILED:
  // false, reported into error (status = task status, message "task <name>,
  // code <last detail>") or logged. Any other status: false, unreported.
  bool wait_task(const std::string& task_id, Error* error = nullptr);

 protected:
  // Sleeps between task polls (virtual so tests can count instead of wait).
  virtual void sleep_seconds(uint64_t seconds);
  // Sends a request whose answer is a task identity.
  bool send_for_task(API_Request& req, std::string& task_id, Error* error);
  // The users whose login name contains login_name (paged); false when none.
  bool list_users_like(const std::string& login_name, std::vector<User>& users, Error* error);
  // create_task with a body, then wait_task.
  template <typename T>
  bool run_task(const std::string& path, int method, const T& record, std::string* id,
                Error* error) {
    std::string task_id;
    if (!create_task(path, method, record, task_id, error)) return false;
    if (id) *id = task_id;
    return wait_task(task_id, error);
  }
  // create_task without a body (condition in the query string), then wait_task.
  bool run_task(const std::string& path, int method, const Condition& cond, Error* error);

  // Advances the page position after a page was read; false (reported) when
  // the page held no records although the total is not reached, or when the
  // total or the records listed so far exceed max_list_records().
  bool next_page(const API_Request& req, const Pageable& page, uint64_t& index, uint64_t& fetched,
                 Error* error);
  // Reports a failure that is not a CNware answer: into the caller's Error
  // (code -1, message text) or, without one, the log line of format.
  static void report(Error* error, const char* format, const std::string& text);

  bool init_ = false;
  uint64_t max_list_records_;
};

}  // namespace cnware

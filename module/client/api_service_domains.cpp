// Machines: listing, querying, creating, deleting, devices and power.
#include "module/client/api_service.h"
#include "module/client/dto/dto.h"

namespace cnware {

using corvanta::HTTP_Request;

// Listings are paged and append to domains; each variant below adds one filter to
// DEFAULT_QUERY_DOMAIN_COND through with().
bool API_Service::list_domains(std::vector<Domain_Simplify>& domains, Error* error) {
  return list_resources_by_page(generate_uri(LIST_DOMAINS), DEFAULT_QUERY_DOMAIN_COND, domains,
                                error);
}

bool API_Service::list_domains_in_pool(const std::string& pool_id,
                                       std::vector<Domain_Simplify>& domains, Error* error) {
  return list_resources_by_page(generate_uri(LIST_DOMAINS),
                                DEFAULT_QUERY_DOMAIN_COND.with("poolId", pool_id), domains, error);
}

bool API_Service::list_domains_in_cluster(const std::string& cluster_id,
                                          std::vector<Domain_Simplify>& domains, Error* error) {
  return list_resources_by_page(generate_uri(LIST_DOMAINS),
                                DEFAULT_QUERY_DOMAIN_COND.with("clusterId", cluster_id), domains,
                                error);
}

bool API_Service::list_domains_in_host(const std::string& host_id,
                                       std::vector<Domain_Simplify>& domains, Error* error) {
  return list_resources_by_page(generate_uri(LIST_DOMAINS),
                                DEFAULT_QUERY_DOMAIN_COND.with("hostId", host_id), domains, error);
}

bool API_Service::list_domains_name_like(const std::string& name,
                                         std::vector<Domain_Simplify>& domains, Error* error) {
  return list_resources_by_page(generate_uri(LIST_DOMAINS),
                                DEFAULT_QUERY_DOMAIN_COND.with("nameLike", name), domains, error);
}

bool API_Service::list_domains_in_business_group(const std::string& group_id,
                                                 std::vector<Domain_Simplify>& domains,
                                                 Error* error) {
  // An empty name adds no nameLike filter, because the overload below adds it only for a non-empty
  // name.
  return list_domains_in_business_group(group_id, std::string(), domains, error);
}

bool API_Service::list_domains_in_business_group(const std::string& group_id,
                                                 const std::string& name,
                                                 std::vector<Domain_Simplify>& domains,
                                                 Error* error) {
  // isList is sent with every group query; the name filter is optional.
  Condition cond{{"isList", "true"}};
  if (!name.empty()) cond.filter("nameLike", name);
  if (!list_resources_by_page(
          generate_uri(LIST_DOMAINS_IN_BUSINESS_GROUP, {{"domainBusinessGroupId", group_id}}), cond,
          domains, error))
    return false;
  // Going on with an empty list would send the full listing with no nameList filter and list every
  // machine.
  if (domains.empty()) return true;
  // The group's answer is brief: read the machines again from the full listing.
  Condition names;
  // Each machine name found becomes one nameList filter of the second listing, which does not
  // carry DEFAULT_QUERY_DOMAIN_COND.
  for (const Domain_Simplify& d : domains) names.filter("nameList", d.name);
  // This also drops records the caller's list held before the call, not only the group's brief
  // records.
  domains.clear();
  return list_resources_by_page(generate_uri(LIST_DOMAINS), names, domains, error);
}

bool API_Service::query_domain(const std::string& domain_id, Domain& domain, Error* error) {
  // The default condition goes along as query parameters of the query by id.
  return query_resource(generate_uri(QUERY_DOMAIN, {{"domainId", domain_id}}),
                        DEFAULT_QUERY_DOMAIN_COND, domain, error);
}

bool API_Service::query_domain(const Condition& cond, Domain& domain, Error* error) {
  std::vector<Domain_Simplify> found;
  // No match returns false without filling error or logging.
  if (!list_resources_by_page(generate_uri(LIST_DOMAINS), cond, found, error) || found.empty())
    return false;
  // Only the first listed machine is read in full; any others are ignored.
  return query_domain(found.front().id, domain, error);
}

bool API_Service::query_domain_by_name(const std::string& name, Domain& domain, Error* error) {
  return query_domain(Condition{{"name", name}}, domain, error);
}

// Same as query_domain_by_name but filtered on domainname instead of name.
bool API_Service::query_domain_by_domainname(const std::string& name, Domain& domain,
                                             Error* error) {
  return query_domain(Condition{{"domainname", name}}, domain, error);
}

bool API_Service::check_name_unique(const std::string& name, Domain_Existence& existence,
                                    Error* error) {
  // Both uniqueness checks use the same endpoint, differing only in which parameter carries the
  // name.
  return query_resource(generate_uri(CHECK_DOMAIN_UNIQUE), Condition{{"name", name}}, existence,
                        error);
}

bool API_Service::check_domain_name_unique(const std::string& name, Domain_Existence& existence,
                                           Error* error) {
  return query_resource(generate_uri(CHECK_DOMAIN_UNIQUE), Condition{{"domainname", name}},
                        existence, error);
}

namespace {

// The creation body: the setting with only its classical interfaces (VPC
// interfaces are added once the machine exists).
struct Create_Domain_Body {
  // Held by reference: create_domain builds the body as a temporary that lives until run_task
  // returns.
  const Domain_Setting& setting;
  // The setting dumps itself first, then bridgeInterfaces is overwritten with the classical
  // subset. Example: two classical and one VPC interface give a body with two; the VPC one is
  // added after creation.
  void operator>>(Object& obj) const {
    setting >> obj;
    // With no interfaces the object stays as the setting dumped it.
    if (!setting.bridge_interfaces.empty())
      obj.set("bridgeInterfaces",
              Value(dump_items_if(setting.bridge_interfaces, [](const Bridge_Interface_Setting& n) {
                return n.network_type == Network_Type::CLASSICAL;
              })));
  }
};

}  // namespace

bool API_Service::create_domain(const Domain_Setting& setting, std::string& id, Error* error) {
  // run_task waits for the creation task to end before any VPC interface is added. If one of those
  // additions fails, false is returned, but the machine and the interfaces already added remain.
  if (!run_task(generate_uri(CREATE_DOMAIN), HTTP_Request::HTTP_POST, Create_Domain_Body{setting},
                &id, error))
    return false;
  // The creation's identity is the new machine's id.
  for (const Bridge_Interface_Setting& nic : setting.bridge_interfaces)
    if (nic.network_type == Network_Type::VPC && !add_domain_interface(id, nic, error))
      return false;
  return true;
}

bool API_Service::delete_domain(const std::string& domain_id, Delete_Domain_Type type,
                                Error* error) {
  // The delete type is sent as the enum's integer in the path, and DEFAULT_DELETE_DOMAIN_COND as
  // the query string.
  return run_task(
      generate_uri(DELETE_DOMAIN, {{"delete_type", std::to_string(static_cast<int>(type))},
                                   {"domainId", domain_id}}),
      HTTP_Request::HTTP_DELETE, DEFAULT_DELETE_DOMAIN_COND, error);
}

bool API_Service::update_domain_boot(const std::string& domain_id, const Boot_Setting& boot,
                                     Error* error) {
  // The task id is not kept; only the wait's outcome is returned.
  return run_task(generate_uri(UPDATE_DOMAIN_BOOT, {{"domainId", domain_id}}),
                  HTTP_Request::HTTP_POST, boot, nullptr, error);
}

bool API_Service::list_domain_disks(const std::string& domain_id, std::vector<Disk>& disks,
                                    Error* error) {
  // The disks come from the diskDevices field of one answer and replace the caller's list.
  return list_resources(generate_uri(LIST_DOMAIN_DISKS, {{"domainId", domain_id}}), disks, error,
                        "diskDevices");
}

bool API_Service::add_domain_disk(const std::string& domain_id, const Disk_Setting& disk,
                                  Error* error) {
  return run_task(generate_uri(ADD_DOMAIN_DISK, {{"domainId", domain_id}}), HTTP_Request::HTTP_POST,
                  disk, nullptr, error);
}

bool API_Service::delete_domain_disk(const std::string& domain_id, const std::string& vol_id,
                                     Delete_Disk_Type type, Error* error) {
  // Everything is in the path; the empty condition adds no query string and no body is sent.
  return run_task(
      generate_uri(DELETE_DOMAIN_DISK, {{"deleteType", std::to_string(static_cast<int>(type))},
                                        {"domainId", domain_id},
                                        {"volId", vol_id}}),
      HTTP_Request::HTTP_POST, Condition(), error);
}

bool API_Service::list_domain_interfaces(const std::string& domain_id,
                                         std::vector<Bridge_Interface>& interfaces, Error* error) {
  // The interfaces come from the bridgeInterfaces field and replace the caller's list.
  return list_resources(generate_uri(LIST_DOMAIN_INTERFACES, {{"domainId", domain_id}}), interfaces,
                        error, "bridgeInterfaces");
}

bool API_Service::add_domain_interface(const std::string& domain_id,
                                       const Bridge_Interface_Setting& nic, Error* error) {
  return run_task(generate_uri(ADD_DOMAIN_INTERFACE, {{"domainId", domain_id}}),
                  HTTP_Request::HTTP_POST, nic, nullptr, error);
}

bool API_Service::start_domain(const std::string& domain_id, Error* error) {
  // Each power operation is a bodiless PATCH that waits for its task, so true means the task
  // reported SUCCESS.
  return run_task(generate_uri(START_DOMAIN, {{"domainId", domain_id}}), HTTP_Request::HTTP_PATCH,
                  Condition(), error);
}

bool API_Service::shutdown_domain(const std::string& domain_id, Error* error) {
  return run_task(generate_uri(SHUTDOWN_DOMAIN, {{"domainId", domain_id}}),
                  HTTP_Request::HTTP_PATCH, Condition(), error);
}

bool API_Service::poweroff_domain(const std::string& domain_id, Error* error) {
  return run_task(generate_uri(POWEROFF_DOMAIN, {{"domainId", domain_id}}),
                  HTTP_Request::HTTP_PATCH, Condition(), error);
}

bool API_Service::reboot_domain(const std::string& domain_id, Error* error) {
  return run_task(generate_uri(REBOOT_DOMAIN, {{"domainId", domain_id}}), HTTP_Request::HTTP_PATCH,
                  Condition(), error);
}

bool API_Service::sync_domains(const std::vector<std::string>& domain_ids, Error* error) {
  std::string task_id;
  // The body is {"domainIds": [...]}; the wait is skipped when the request fails.
  return create_batch_task(generate_uri(DOMAINS_HEALTH), HTTP_Request::HTTP_POST, domain_ids,
                           task_id, "domainIds", error) &&
         wait_task(task_id, error);
}

// ---- snapshots ----

bool API_Service::list_domain_snapshots(const std::string& domain_id,
                                        std::vector<Domain_Snapshot>& snapshots, Error* error) {
  // Sorted by creationTime; one answer replaces the caller's list.
  return list_resources(generate_uri(LIST_DOMAIN_SNAPSHOTS, {{"domainId", domain_id}}),
                        Condition{{"sort", "creationTime"}}, snapshots, error);
}

bool API_Service::create_domain_snapshot(const std::string& domain_id,
                                         const Domain_Snapshot_Setting& setting,
                                         Domain_Snapshot& snapshot, Error* error) {
  // The snapshot is read back by setting.name only after the task succeeded.
  return run_task(generate_uri(CREATE_DOMAIN_SNAPSHOT, {{"domainId", domain_id}}),
                  HTTP_Request::HTTP_POST, setting, nullptr, error) &&
         query_domain_snapshot(domain_id, setting.name, snapshot, error);
}

bool API_Service::query_domain_snapshot(const std::string& domain_id, const std::string& snap_name,
                                        Domain_Snapshot& snapshot, Error* error) {
  return query_resource(
      generate_uri(QUERY_DOMAIN_SNAPSHOT, {{"domainId", domain_id}, {"snapshotName", snap_name}}),
      snapshot, error);
}

bool API_Service::delete_domain_snapshot(const std::string& domain_id, const std::string& snap_name,
                                         bool is_delete_children, Error* error) {
  // Only is_delete_children is set; the setting's other fields keep their defaults and are sent as
  // the DELETE body.
  Delete_Domain_Snapshot_Setting setting;
  setting.is_delete_children = is_delete_children;
  return run_task(
      generate_uri(DELETE_DOMAIN_SNAPSHOT, {{"domainId", domain_id}, {"snapshotName", snap_name}}),
      HTTP_Request::HTTP_DELETE, setting, nullptr, error);
}

bool API_Service::revert_domain_snapshot(const std::string& domain_id, const std::string& snap_name,
                                         Error* error) {
  // Revert is a PATCH without body that waits for its task.
  return run_task(
      generate_uri(REVERT_DOMAIN_SNAPSHOT, {{"domainId", domain_id}, {"snapshotName", snap_name}}),
      HTTP_Request::HTTP_PATCH, Condition(), error);
}

bool API_Service::create_custom_domain_snapshot(const std::string& domain_id,
                                                const Custom_Domain_Snapshot_Setting& setting,
                                                std::string& task_id, Error* error) {
  // task_id is filled before the wait, so the caller holds it even when the wait fails.
  return run_task(generate_uri(CREATE_CUSTOM_DOMAIN_SNAPSHOT, {{"domainId", domain_id}}),
                  HTTP_Request::HTTP_POST, setting, &task_id, error);
}

bool API_Service::query_custom_domain_snapshot(const std::string& task_id,
                                               Custom_Domain_Snapshot& snapshot, Error* error) {
  // The task id is the key by which the custom snapshot is looked up.
  return query_resource(generate_uri(QUERY_CUSTOM_SNAPSHOT_DISK_INFO, {{"taskId", task_id}}),
                        snapshot, error);
}

bool API_Service::delete_custom_domain_snapshot(const std::string& task_id, Error* error) {
  // Not waited for: true means only that the request was answered, and its answer body is not
  // read.
  return create_task(generate_uri(DELETE_CUSTOM_DOMAIN_SNAPSHOT, {{"taskId", task_id}}),
                     HTTP_Request::HTTP_POST, error);
}

}  // namespace cnware

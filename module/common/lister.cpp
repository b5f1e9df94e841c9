/*
 * Turns inventory records fetched through the service into uniform tree items and then into a JSON
 * array. list() resolves the type name to a member-function action with find_action; the action
 * runs one or two service queries and appends items through load_items, and dump_items writes them
 * into result, which is replaced only on success. search() instead switches on resource_type and
 * runs a single name-like query. Every Item::load overload fills the common fields through
 * set_node and adds any status or extended attributes of its kind, and load_items drops machines
 * whose name starts with HIDDEN_VM_PREFIX. The view only changes which queries run, whether hosts
 * or groups report children and, in search, whether machines carry attributes.
 */
#include "module/common/lister.h"

#include "host/log.h"
#include "module/common/value_names.h"

#include <cstring>
#include <limits>

namespace cnware {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// The leading decimal digits of text ("40G" -> 40, "" -> 0); saturates.
uint64_t leading_digits(const std::string& text) {
  uint64_t n = 0;
  for (char c : text) {
    // Stops at the first non-digit, so "40G" yields 40 and text that starts with a sign, a space
    // or a letter yields 0.
    if (c < '0' || c > '9') break;
    unsigned d = static_cast<unsigned>(c - '0');
    // Overflow test before the step: n*10+d exceeds the maximum exactly when n > (max-d)/10 with
    // integer division, so a string of twenty 9s returns the maximum instead of wrapping.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10)
      return std::numeric_limits<uint64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

// A value outside the four enumerators matches no case and falls through to "unknown".
const char* vm_status_name(VM_Status status) {
  switch (status) {
    case VM_Status::ERROR:
      return "error";
    case VM_Status::RUNNING:
      return "powered_on";
    case VM_Status::CLOSED:
      return "powered_off";
    case VM_Status::SUSPENDED:
      return "suspended";
  }
  return "unknown";
}

// Only machine items can be hidden. compare(0, strlen(prefix), prefix) is 0 only when the name
// begins with the whole prefix, so a name shorter than the prefix never matches, and pools or
// hosts with such names stay visible.
bool is_hidden(const Lister::Item& item) {
  return item.type == Lister::TYPE_VM &&
         item.name.compare(0, std::strlen(Lister::HIDDEN_VM_PREFIX), Lister::HIDDEN_VM_PREFIX) == 0;
}

// Appends every record as an item, leaving out the module's own machines.
template <typename T>
void load_items(const std::vector<T>& records, bool children, bool attrs, Lister::Items& items) {
  // Reserves for the case where no record is skipped; skipped records only leave spare capacity.
  items.reserve(items.size() + records.size());
  for (const T& r : records) {
    Lister::Item item;
    // A record is dropped when load returns false (every overload here returns true) or when it is
    // a hidden machine; the hidden check runs after load because it needs the loaded type and
    // name.
    if (!item.load(r, children, attrs) || is_hidden(item)) continue;
    items.push_back(std::move(item));
  }
}

// Sets the fields every node has. r must expose id and name, type is one of the TYPE_ constants,
// and children becomes has_children.
template <typename T>
void set_node(Lister::Item& item, const T& r, const char* type, bool children) {
  item.uuid = r.id;
  item.name = r.name;
  item.type = type;
  item.has_children = children;
}

// Shared by Domain and Domain_Simplify. Size keeps only the leading digits of disk_size, so "40G"
// gives 40 and any unit is dropped. host_id is added only when attrs is set.
template <typename D>
void set_machine(Lister::Item& item, const D& d, bool children, bool attrs) {
  set_node(item, d, Lister::TYPE_VM, children);
  item.size = leading_digits(d.disk_size);
  item.status = vm_status_name(d.status);
  if (attrs) item.extended_attrs.set("host_id", d.host_id);
}

}  // namespace

// Exact, case-sensitive lookup. Any other name, "" included, gives UNKNOWN, which the list actions
// handle like any view that is not RECOVERY.
Lister::View_Type Lister::view_type(const std::string& name) {
  static const struct {
    const char* name;
    View_Type view;
  } VIEWS[] = {{"hosts", View_Type::HOST},
               {"groups", View_Type::BUSINESS_GROUP},
               {"storages", View_Type::STORAGE},
               {"tags", View_Type::TAG},
               {"recovery", View_Type::RECOVERY}};
  for (auto& v : VIEWS)
    if (name == v.name) return v.view;
  return View_Type::UNKNOWN;
}

// "" maps to ROOT. Names missing from the table, TYPE_HARDWARE among them, give UNKNOWN, and
// search rejects them.
Lister::Resource_Type Lister::resource_type(const std::string& name) {
  static const struct {
    const char* name;
    Resource_Type type;
  } TYPES[] = {{"", Resource_Type::ROOT},
               {TYPE_POOL, Resource_Type::POOL},
               {TYPE_CLUSTER, Resource_Type::CLUSTER},
               {TYPE_HOST, Resource_Type::HOST},
               {TYPE_VM, Resource_Type::VM},
               {TYPE_BUSINESS_GROUP, Resource_Type::BUSINESS_GROUP},
               {TYPE_STORAGE_POOL, Resource_Type::STORAGE_POOL},
               {TYPE_STORAGE_DEVICE, Resource_Type::STORAGE_DEVICE},
               {TYPE_NETWORK, Resource_Type::NETWORK},
               {TYPE_TAG, Resource_Type::TAG}};
  for (auto& t : TYPES)
    if (name == t.name) return t.type;
  return Resource_Type::UNKNOWN;
}

// ---- items ----

void Lister::Item::operator>>(Object& obj) const {
  obj.set("uuid", uuid);
  obj.set("name", name);
  obj.set("type", type);
  // Size and status are left out when 0 or empty, so a machine whose disk_size is "0" or starts
  // with a non-digit has no size key.
  if (size != 0) obj.set("size", static_cast<unsigned long long>(size));
  if (!status.empty()) obj.set("status", status);
  obj.set("has_children", has_children);
  if (!extended_attrs.empty()) obj.set("extended_attrs", extended_attrs);
}

bool Lister::Item::load(const Pool& r, bool children, bool) {
  set_node(*this, r, TYPE_POOL, children);
  return true;
}

bool Lister::Item::load(const Cluster& r, bool children, bool) {
  set_node(*this, r, TYPE_CLUSTER, children);
  return true;
}

bool Lister::Item::load(const Host& r, bool children, bool) {
  set_node(*this, r, TYPE_HOST, children);
  // Hosts always carry a status, taken from is_connected.
  status = r.is_connected ? "connected" : "disconnected";
  return true;
}

bool Lister::Item::load(const Domain& r, bool children, bool attrs) {
  set_machine(*this, r, children, attrs);
  return true;
}

bool Lister::Item::load(const Domain_Simplify& r, bool children, bool attrs) {
  set_machine(*this, r, children, attrs);
  return true;
}

bool Lister::Item::load(const Tag& r, bool children, bool) {
  set_node(*this, r, TYPE_TAG, children);
  return true;
}

bool Lister::Item::load(const Domain_Business_Group& r, bool children, bool) {
  set_node(*this, r, TYPE_BUSINESS_GROUP, children);
  return true;
}

bool Lister::Item::load(const Port_Group& r, bool children, bool) {
  set_node(*this, r, TYPE_NETWORK, children);
  return true;
}

bool Lister::Item::load(const Storage_Pool& r, bool children, bool attrs) {
  set_node(*this, r, TYPE_STORAGE_POOL, children);
  // The storage pool type goes out as its integer enum value, while storage devices get a name
  // from store_type_type_to_name.
  if (attrs) extended_attrs.set("type", static_cast<int>(r.type));
  return true;
}

bool Lister::Item::load(const Storage_Store& r, bool children, bool attrs) {
  set_node(*this, r, TYPE_STORAGE_DEVICE, children);
  if (attrs) extended_attrs.set("storage_type", store_type_type_to_name(r.type));
  return true;
}

// The host fields are loaded first. The resource figures go into the same extended_attrs only when
// attrs is set. The result of item.load is not checked because the Host overload always returns
// true.
bool Lister::load_item(Item& item, const Hardware& hw, bool children, bool attrs) {
  item.load(hw.host, children, attrs);
  if (!attrs) return true;
  Object& a = item.extended_attrs;
  a.set("cpu_sockets", hw.host.cpu_sockets);
  a.set("cpu_cores", hw.host.cpu_cores);
  a.set("cpu_mhz", hw.resource.cpu);
  a.set("used_cpu_mhz", hw.resource.used_cpu);
  a.set("cpu_rate", hw.resource.cpu_rate);
  a.set("memory", hw.resource.memory);
  a.set("used_memory", hw.resource.used_memory);
  a.set("memory_rate", hw.resource.memory_rate);
  a.set("allocable_memory", static_cast<unsigned long long>(hw.host.allocable_memory));
  return true;
}

// ---- list ----

Lister::Action Lister::find_action(const std::string& type_name) {
  // Type names without an entry, such as TYPE_VM, yield nullptr, so list fails for a machine node.
  static const struct {
    const char* name;
    Action action;
  } ACTIONS[] = {{"", &Lister::list_root},
                 {TYPE_POOL, &Lister::list_pool},
                 {TYPE_CLUSTER, &Lister::list_cluster},
                 {TYPE_HOST, &Lister::list_host},
                 {TYPE_BUSINESS_GROUP, &Lister::list_business_group},
                 {TYPE_TAG, &Lister::list_tag},
                 {TYPE_NETWORK, &Lister::list_network},
                 {TYPE_HARDWARE, &Lister::list_hardware},
                 {TYPE_STORAGE_POOL, &Lister::list_storage_pool},
                 {TYPE_STORAGE_DEVICE, &Lister::list_storage_device}};
  for (auto& a : ACTIONS)
    if (type_name == a.name) return a.action;
  return nullptr;
}

namespace {

// Serialises the items in order with Item::operator>> and then assigns result as a whole,
// discarding whatever it held before.
void dump_items(const Lister::Items& items, Value& result) {
  Array array;
  array.reserve(items.size());
  for (const auto& item : items) {
    Object obj;
    item >> obj;
    array.emplace_back(std::move(obj));
  }
  result = Value(std::move(array));
}

}  // namespace

bool Lister::list(const std::string& view_name, const std::string& type_name,
                  const std::string& moid, Value& result) {
  // The action is chosen by type_name alone; view_name only changes what the action queries.
  Action action = find_action(type_name);
  if (!action) {
    VLOG_ERROR("Failed to get list items function, %s not found.\n", type_name.c_str());
    return false;
  }
  Items items;
  // Calls the member pointer on this. On false, result has not been touched, and any items already
  // appended are thrown away with the local vector.
  if (!(this->*action)(view_type(view_name), moid, items)) return false;
  dump_items(items, result);
  return true;
}

// The children of the root depend on the view: tags for TAG, business groups for BUSINESS_GROUP,
// and pools for every other view, UNKNOWN included. moid is ignored.
bool Lister::list_root(View_Type view, const std::string&, Items& items) {
  if (view == View_Type::TAG) {
    std::vector<Tag> tags;
    if (!service_.list_tags(tags)) return false;
    load_items(tags, true, false, items);
  } else if (view == View_Type::BUSINESS_GROUP) {
    std::vector<Domain_Business_Group> groups;
    if (!service_.list_domain_business_groups(groups)) return false;
    load_items(groups, true, false, items);
  } else {
    std::vector<Pool> pools;
    if (!service_.list_pools(pools)) return false;
    load_items(pools, true, false, items);
  }
  return true;
}

bool Lister::list_pool(View_Type view, const std::string& moid, Items& items) {
  std::vector<Cluster> clusters;
  std::vector<Host> hosts;
  // Both queries must succeed before anything is appended, so a failure leaves items empty.
  if (!service_.list_clusters_in_pool(moid, clusters) ||
      !service_.list_hosts_in_pool(moid, hosts, true))
    return false;
  load_items(clusters, true, false, items);
  // In the recovery view, hosts are reported without children.
  load_items(hosts, view != View_Type::RECOVERY, false, items);
  return true;
}

bool Lister::list_cluster(View_Type view, const std::string& moid, Items& items) {
  std::vector<Host> hosts;
  if (!service_.list_hosts_in_cluster(moid, hosts)) return false;
  load_items(hosts, view != View_Type::RECOVERY, false, items);
  return true;
}

// Machines under a host are always leaves; the view is ignored.
bool Lister::list_host(View_Type, const std::string& moid, Items& items) {
  std::vector<Domain_Simplify> domains;
  if (!service_.list_domains_in_host(moid, domains)) return false;
  load_items(domains, false, false, items);
  return true;
}

bool Lister::list_business_group(View_Type view, const std::string& moid, Items& items) {
  std::vector<Domain_Business_Group> groups;
  if (!service_.list_domain_business_groups(moid, groups)) return false;
  std::vector<Domain_Simplify> domains;
  // In the recovery view the group's machines are not queried, so only its subgroups appear.
  if (view != View_Type::RECOVERY && !service_.list_domains_in_business_group(moid, domains))
    return false;
  load_items(groups, true, false, items);
  load_items(domains, false, false, items);
  return true;
}

bool Lister::list_tag(View_Type, const std::string& moid, Items& items) {
  // Loads the full Domain record; it goes through set_machine just like the Domain_Simplify
  // records.
  std::vector<Domain> domains;
  if (!service_.list_domains_associated_tag(moid, domains)) return false;
  load_items(domains, false, false, items);
  return true;
}

bool Lister::list_network(View_Type, const std::string& moid, Items& items) {
  std::vector<Port_Group> groups;
  if (!service_.list_port_groups(moid, groups)) return false;
  load_items(groups, false, false, items);
  return true;
}

// Yields exactly one item: the host, with its resource figures as extended attributes. Both
// queries must succeed first.
bool Lister::list_hardware(View_Type, const std::string& moid, Items& items) {
  Hardware hw;
  if (!service_.query_host(moid, hw.host) || !service_.query_host_resource(moid, hw.resource))
    return false;
  Item item;
  load_item(item, hw, false, true);
  items.push_back(std::move(item));
  return true;
}

bool Lister::list_storage_pool(View_Type, const std::string& moid, Items& items) {
  std::vector<Storage_Pool> pools;
  if (!service_.list_storage_pools_in_host(moid, pools)) return false;
  load_items(pools, false, true, items);
  return true;
}

// Ignores moid and lists every storage store the service returns.
bool Lister::list_storage_device(View_Type, const std::string&, Items& items) {
  std::vector<Storage_Store> stores;
  if (!service_.list_storage_stores(stores)) return false;
  load_items(stores, false, true, items);
  return true;
}

// ---- search ----

bool Lister::search(const std::string& view_name, const std::string& search_type,
                    const std::string& moid, const std::string& name, Value& result) {
  View_Type view = view_type(view_name);
  // Recovery turns on extended attributes (host_id) for machines and turns off children for hosts
  // and business groups.
  bool recovery = view == View_Type::RECOVERY;
  Items items;
  switch (resource_type(search_type)) {
    case Resource_Type::VM: {
      std::vector<Domain_Simplify> domains;
      if (!service_.list_domains_name_like(name, domains)) return false;
      load_items(domains, false, recovery, items);
      break;
    }
    case Resource_Type::POOL: {
      std::vector<Pool> pools;
      if (!service_.list_pools_name_like(name, pools)) return false;
      load_items(pools, true, false, items);
      break;
    }
    case Resource_Type::CLUSTER: {
      std::vector<Cluster> clusters;
      if (!service_.list_clusters_name_like(name, clusters)) return false;
      load_items(clusters, true, false, items);
      break;
    }
    case Resource_Type::HOST: {
      std::vector<Host> hosts;
      if (!service_.list_hosts_name_like(name, hosts)) return false;
      load_items(hosts, !recovery, false, items);
      break;
    }
    case Resource_Type::BUSINESS_GROUP: {
      std::vector<Domain_Business_Group> groups;
      if (!service_.list_domain_business_groups_name_like(name, groups)) return false;
      load_items(groups, !recovery, false, items);
      break;
    }
    case Resource_Type::STORAGE_POOL: {
      std::vector<Storage_Pool> pools;
      // Only storage pools and networks use moid, which scopes them to one host.
      if (!service_.list_storage_pools_in_host_name_like(moid, name, pools)) return false;
      load_items(pools, false, true, items);
      break;
    }
    case Resource_Type::NETWORK: {
      std::vector<Port_Group> groups;
      if (!service_.list_port_groups_name_like(moid, name, groups)) return false;
      load_items(groups, false, false, items);
      break;
    }
    case Resource_Type::TAG: {
      std::vector<Tag> tags;
      if (!service_.list_tags_name_like(name, tags)) return false;
      load_items(tags, true, false, items);
      break;
    }
    // ROOT, STORAGE_DEVICE and UNKNOWN end here before any query, and result is left untouched.
    default:
      VLOG_ERROR("Failed to search resource, invalid type.\n");
      return false;
  }
  dump_items(items, result);
  return true;
}

}  // namespace cnware

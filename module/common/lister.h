// Lister: the CNware inventory as the console browses it. list() gives the
// children of one node in a view, search() the resources of a type whose
// name is like a text; both answer with a JSON array of uniform items.
// Machines whose name begins with "Corvanta" (the module's own temporary
// machines) are never shown. Uses one connected API_Service, so one Lister
// serves one thread at a time.
#pragma once

#include "json/json_spirit.h"
#include "module/client/api_service.h"
#include "module/client/dto/dto.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

class Lister {
 public:
  enum class View_Type {
    UNKNOWN = 0,
    HOST = 1,
    BUSINESS_GROUP = 2,
    STORAGE = 3,
    TAG = 4,
    RECOVERY = 5
  };
  enum class Resource_Type {
    UNKNOWN = 0,
    ROOT = 1,
    POOL = 2,
    CLUSTER = 3,
    HOST = 4,
    VM = 5,
    BUSINESS_GROUP = 6,
    STORAGE_POOL = 7,
    STORAGE_DEVICE = 8,
    NETWORK = 9,
    HARDWARE = 10,
    TAG = 11
  };

  // Names of the item types.
  static constexpr const char* TYPE_POOL = "Pool";
  static constexpr const char* TYPE_CLUSTER = "Cluster";
  static constexpr const char* TYPE_HOST = "HostSystem";
  static constexpr const char* TYPE_VM = "VirtualMachine";
  static constexpr const char* TYPE_BUSINESS_GROUP = "BusinessGroup";
  static constexpr const char* TYPE_STORAGE_POOL = "StoragePool";
  static constexpr const char* TYPE_STORAGE_DEVICE = "StorageDevice";
  static constexpr const char* TYPE_NETWORK = "Network";
  static constexpr const char* TYPE_HARDWARE = "Hardware";
  static constexpr const char* TYPE_TAG = "Tag";
  // Machines whose name begins with this are the module's own.
  static constexpr const char* HIDDEN_VM_PREFIX = "Corvanta";

  // "hosts", "groups", "storages", "tags", "recovery" (exact); else UNKNOWN.
  static View_Type view_type(const std::string& name);
  // The type names above (exact), "" is ROOT; else UNKNOWN. "Hardware" is
  // not a searchable type name, so it maps to UNKNOWN too.
  static Resource_Type resource_type(const std::string& name);

  // One node of the tree.
  struct Item {
    std::string uuid;
    std::string name;
    std::string type;
    uint64_t size = 0;
    std::string status;
    json_spirit::Object extended_attrs;
    bool has_children = false;

    // "uuid", "name", "type", "size" (when not 0), "status" (when not
    // empty), "has_children", "extended_attrs" (when not empty).
    void operator>>(json_spirit::Object& obj) const;

    bool load(const Pool& r, bool children, bool attrs);
    bool load(const Cluster& r, bool children, bool attrs);
    bool load(const Host& r, bool children, bool attrs);
    bool load(const Domain& r, bool children, bool attrs);
    bool load(const Domain_Simplify& r, bool children, bool attrs);
    bool load(const Tag& r, bool children, bool attrs);
    bool load(const Domain_Business_Group& r, bool children, bool attrs);
    bool load(const Port_Group& r, bool children, bool attrs);
    bool load(const Storage_Pool& r, bool children, bool attrs);
    bool load(const Storage_Store& r, bool children, bool attrs);
  };

  // A host with its resource figures: the hardware node.
  struct Hardware {
    Host host;
    Host_Resource resource;
  };

  using Items = std::vector<Item>;

  explicit Lister(API_Service& service) : service_(service) {}

  // Children of the node moid of type type_name ("" for the root) in the
  // view; result becomes the array of items. False (result untouched) when
  // the type has no children or a CNware call fails.
  bool list(const std::string& view_name, const std::string& type_name, const std::string& moid,
            json_spirit::Value& result);
  // Resources of search_type whose name is like name (moid scopes storage
  // pools and networks to a host). False (result untouched) for a type that
  // cannot be searched or when a CNware call fails.
  bool search(const std::string& view_name, const std::string& search_type, const std::string& moid,
              const std::string& name, json_spirit::Value& result);

  // The hardware item of a host (exposed for tests of its attributes).
  static bool load_item(Item& item, const Hardware& hw, bool children, bool attrs);

 private:
  using Action = bool (Lister::*)(View_Type, const std::string&, Items&);
  static Action find_action(const std::string& type_name);

  bool list_root(View_Type view, const std::string& moid, Items& items);
  bool list_pool(View_Type view, const std::string& moid, Items& items);
  bool list_cluster(View_Type view, const std::string& moid, Items& items);
  bool list_host(View_Type view, const std::string& moid, Items& items);
  bool list_business_group(View_Type view, const std::string& moid, Items& items);
  bool list_tag(View_Type view, const std::string& moid, Items& items);
  bool list_network(View_Type view, const std::string& moid, Items& items);
  bool list_hardware(View_Type view, const std::string& moid, Items& items);
  bool list_storage_pool(View_Type view, const std::string& moid, Items& items);
  bool list_storage_device(View_Type view, const std::string& moid, Items& items);

  API_Service& service_;
};

}  // namespace cnware

/*
 * Turns the agent's inventory answers into terminal output and lookups. print_items lays out a
 * fixed-width table, and details adds a second line per item, choosing its form by which
 * attributes the item holds. explain_error appends a hint to known error messages by prefix.
 * search_inventory sends a "cnware.list" search through agent_call and checks that the answer is
 * an array. find_inventory_item builds on it, matching by id, then by exact name, then by a second
 * unfiltered search for the id. Item pointers handed out point into a Value the caller owns.
 */
#include "apps/cli/inventory_view.h"

#include "apps/cli/cli.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <cstdio>

namespace corvanta::cli {

using json_spirit::Object;
using json_spirit::Value;

namespace {

// When object_get does not set s, the empty default comes back, so a missing member prints as an
// empty column instead of failing.
std::string text(const Object& o, const char* key) {
  std::string s;
  json_spirit::object_get(o, key, s);
  return s;
}

// Same pattern as text: 0 when the member is not read.
double number(const Object& o, const char* key) {
  double d = 0;
  json_spirit::object_get(o, key, d);
  return d;
}

// snprintf truncates to the 64-byte buffer, so the result is at most 63 characters.
std::string fmt(const char* format, double a) {
  char buf[64];
  snprintf(buf, sizeof buf, format, a);
  return buf;
}

// Zero or negative counts show as human_size(0); the cast drops fractions, e.g. 1536.7 becomes
// 1536, then "1.5 KiB".
std::string bytes(double b) {
  return human_size(b > 0 ? static_cast<uint64_t>(b) : 0);
}

// CNware's storage pool types.
const char* pool_type_name(int type) {
  // Codes outside 1 to 6, including the 0 left by a missing member, fall through to "unknown".
  switch (type) {
    case 1:
      return "FC";
    case 2:
      return "iSCSI";
    case 3:
      return "NFS";
    case 4:
      return "distributed (Ceph RBD)";
    case 5:
      return "local";
    case 6:
      return "file system";
  }
  return "unknown";
}

// The extra line of an item, empty when it has none.
std::string details(const Object& item) {
  // Without an extended_attrs object there is no extra line, whatever the item's type.
  const Object* a = json_spirit::object_get_object(item, "extended_attrs");
  if (!a) return std::string();
  std::string type = text(item, "type");
  // The presence of cpu_mhz, not the item's type, selects the CPU and memory summary; missing
  // counts print as 0.
  if (a->count("cpu_mhz")) {
    int64_t sockets = 0, cores = 0;
    json_spirit::object_get(*a, "cpu_sockets", sockets);
    json_spirit::object_get(*a, "cpu_cores", cores);
    // The embedded newline and six spaces continue the summary on a second line, aligned with the
    // six-space indent that print_items adds.
    return "CPU: " + std::to_string(sockets) + " sockets, " + std::to_string(cores) + " cores, " +
           fmt("%.0f MHz", number(*a, "cpu_mhz")) + ", " +
           fmt("%.0f MHz used", number(*a, "used_cpu_mhz")) +
           fmt(" (%.1f %%)", number(*a, "cpu_rate")) +
           "\n      memory: " + bytes(number(*a, "memory")) + ", " +
           bytes(number(*a, "used_memory")) + " used" +
           fmt(" (%.1f %%)", number(*a, "memory_rate")) + ", " +
           bytes(number(*a, "allocable_memory")) + " allocatable";
  }
  // Needs both the StoragePool item type and a type attribute; that attribute is read as an
  // integer and named by pool_type_name.
  if (type == "StoragePool" && a->count("type")) {
    int64_t t = 0;
    json_spirit::object_get(*a, "type", t);
    return std::string("storage type: ") + pool_type_name(static_cast<int>(t));
  }
  if (type == "StorageDevice") return "device type: " + text(*a, "storage_type");
  if (type == "VirtualMachine") return "on host: " + text(*a, "host_id");
  // Any other item lists its attributes as space-separated key=JSON pairs in the object's order,
  // so string values keep their quotes.
  std::string line;
  for (auto& kv : *a)
    line += (line.empty() ? "" : " ") + kv.first + "=" + json_spirit::write(kv.second);
  return line;
}

}  // namespace

// printf widths pad but never cut, so a long name or type pushes the later columns right.
void print_items(const json_spirit::Array& items) {
  if (items.empty()) {
    printf("(nothing here)\n");
    return;
  }
  printf("%-34s %-15s %-13s %10s  %s\n", "NAME", "TYPE", "STATUS", "DISKS", "ID");
  for (auto& v : items) {
    // Non-object elements are skipped silently, without a row.
    if (v.type() != json_spirit::obj_type) continue;
    const Object& item = v.get_obj();
    // has_children adds the "+ " marker; a size of 0 or a missing size leaves DISKS blank rather
    // than printing 0 B.
    bool children = false;
    uint64_t size = 0;
    json_spirit::object_get(item, "has_children", children);
    json_spirit::object_get(item, "size", size);
    std::string name = (children ? "+ " : "  ") + text(item, "name");
    printf("%-34s %-15s %-13s %10s  %s\n", name.c_str(), text(item, "type").c_str(),
           text(item, "status").c_str(), size ? human_size(size).c_str() : "",
           text(item, "uuid").c_str());
    std::string extra = details(item);
    if (!extra.empty()) printf("      %s\n", extra.c_str());
  }
}

// An exact, case-sensitive match against the five view names.
bool is_view_name(const std::string& view) {
  return view == "hosts" || view == "groups" || view == "storages" || view == "tags" ||
         view == "recovery";
}

// Entries are tried in table order and only the first matching prefix adds its hint; an unmatched
// message comes back unchanged.
std::string explain_error(const std::string& message) {
  static const struct {
    const char* prefix;
    const char* hint;
  } HINTS[] = {
      {"Failed to login CNware.",
       "CNware refused the login or cannot be reached: check the platform's address, port, "
       "TLS setting, user name and password (the agent's log holds CNware's own answer)."},
      {"User ", "The account lacks CNware's system administrator role; use an administrator."},
      {"Failed to decrypt the password.",
       "The stored password was not encrypted for this agent's key; add the platform again."},
      {"Failed to get version.", "CNware logged the user in but would not tell its version."},
      {"Internal error: failed to get login info.",
       "The agent has no usable record of this platform (see: corvanta platform list)."},
      {"Internal error: failed to init service.",
       "The platform refused the login; try: corvanta login-test PLATFORM."},
      {"Internal error: failed to list items.",
       "CNware refused the listing, or the TYPE has no children. Types with children: Pool, "
       "Cluster, HostSystem, BusinessGroup, Tag, Network, Hardware, StoragePool, StorageDevice "
       "(machines are leaves)."},
      {"Internal error: failed to search items.",
       "CNware refused the search, or the TYPE cannot be searched. Types: VirtualMachine, Pool, "
       "Cluster, HostSystem, BusinessGroup, StoragePool and Network (give --moid HOST), Tag."},
  };
  // rfind with position 0 is a starts-with test; the "User " entry therefore matches any message
  // beginning with that word.
  for (auto& h : HINTS)
    if (message.rfind(h.prefix, 0) == 0) return message + "\n  " + h.hint;
  return message;
}

bool search_inventory(const Options& o, const std::string& platform, const std::string& type,
                      const std::string& name, const std::string& moid, Value& result,
                      const json_spirit::Array*& items, std::string& error) {
  // Always a search in the hosts view; find_inventory_item passes an empty name for its id
  // fallback.
  Object params{{"uuid", Value(platform)}, {"subtype", Value("search")}, {"view", Value("hosts")},
                {"moid", Value(moid)},     {"search_type", Value(type)}, {"name", Value(name)}};
  if (!agent_call(o, "cnware.list", Value(std::move(params)), result, error)) {
    // Only a failed call gets the type, name and hint added; a malformed answer keeps
    // answer_array's own error.
    error = "cannot look up " + type + " '" + name + "': " + explain_error(error);
    return false;
  }
  return answer_array(result, "cnware.list", items, error);
}

namespace {

// Copies uuid, name and extended attributes out of the answer so the item outlives the result
// Value; missing members become empty.
Inventory_Item item_of(const Object& item, const std::string& type) {
  Inventory_Item out{str_of(item, "uuid"), str_of(item, "name"), type, Object()};
  if (const Object* attrs = json_spirit::object_get_object(item, "extended_attrs"))
    out.attrs = *attrs;
  return out;
}

}  // namespace

bool find_inventory_item(const Options& o, const std::string& platform,
                         const std::string& platform_name, const std::string& type,
                         const std::string& key, Inventory_Item& out, std::string& error,
                         const std::string& moid) {
  Value result;
  const json_spirit::Array* items = nullptr;
  // The first search filters by key as a name.
  if (!search_inventory(o, platform, type, key, moid, result, items, error)) return false;
  std::vector<const Object*> named;
  for (const Object* item : objects(*items)) {
    // A uuid equal to key wins at once, even over name matches seen earlier in the list.
    if (str_of(*item, "uuid") == key) {
      out = item_of(*item, type);
      return true;
    }
    if (str_of(*item, "name") == key) named.push_back(item);
  }
  // One exact name match succeeds only if it has an id; the comma expression sets error and yields
  // false otherwise.
  if (named.size() == 1) {
    out = item_of(*named[0], type);
    return !out.id.empty() || (error = type + " '" + key + "' has no id", false);
  }
  // Two or more exact matches are refused, and every candidate's uuid is listed so the user can
  // pick one.
  if (named.size() > 1) {
    error = "more than one " + type + " is named '" + key + "'; give one of their ids:";
    for (const Object* item : named) error += " " + str_of(*item, "uuid");
    return false;
  }
  // Not a name: an id is looked for among all of the type.
  if (!search_inventory(o, platform, type, "", moid, result, items, error)) return false;
  // The second search overwrites result, so items now points into the new answer; only ids are
  // compared, since names already failed.
  for (const Object* item : objects(*items))
    if (str_of(*item, "uuid") == key) {
      out = item_of(*item, type);
      return true;
    }
  // The message names the platform and suggests the matching search command.
  error = "no " + type + " named '" + key + "' or with that id on platform " + platform_name +
          " (see: corvanta search " + platform_name + " " + type + " '" + key + "')";
  return false;
}

}  // namespace corvanta::cli

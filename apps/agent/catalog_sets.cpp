/*
 * Calls the storage service for the agent's catalog methods, each on a fresh client, so no state
 * is shared between calls. Set listings go through the catalog's "catalogs" view of the "cnware"
 * group and are cut down by backup_set_summary. Verify and prune first turn a machine given by
 * name into its id through those same listings, then post a body filtered by the platform's host
 * uuid. Every call is capped at MAX_RECONNECT_SECS of retrying, and every failure comes back as
 * false with error set and the outputs left alone.
 */
#include "apps/agent/catalog_sets.h"

#include "host/storage/catalog.h"
#include "host/storage/json_client.h"
#include "json/lookup.h"

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// The group used in the view query, in the verify body and in the prune path, so all three address
// the same catalog documents.
constexpr const char* GROUP = "cnware";
// A command waits on this: an unreachable service is given up quickly.
constexpr int MAX_RECONNECT_SECS = 5;

// A client of the storage service with the key; false with error set.
bool service_client(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                    Upstream_JSON_RESTful_Client& client, std::string& error) {
  // Sets the address, the key and the retry cap on the caller's client; an address the client
  // cannot parse fails here before any request is sent.
  if (!client.reset_url(storage_url)) {
    error = "the storage service address " + storage_url + " is not usable: " + client.error();
    return false;
  }
  client.set_access_key(access_key);
  client.set_max_retry_seconds(MAX_RECONNECT_SECS);
  return true;
}

}  // namespace

// Keeps only the listed keys and renames some (backup_start_time to start_time, owner_host_id to
// host_id); a key missing from doc is left out, except stored_size, which is always set.
Object backup_set_summary(const Object& doc) {
  Object s;
  auto copy = [&](const char* from, const char* to) {
    if (const Value* v = json_spirit::object_get_value(doc, from)) s.set(to, *v);
  };
  copy("uuid", "uuid");
  copy("name", "name");
  copy("incarnation", "incarnation");
  copy("type", "type");
  copy("vm_id", "vm_id");
  copy("vm_name", "vm_name");
  copy("backup_start_time", "start_time");
  copy("backup_end_time", "end_time");
  copy("size", "size");
  copy("source_size", "source_size");
  // stored_size is the sum of each storage object's "size"; entries that are not objects or lack a
  // size add nothing. Example: [{"size":100},{"size":50},"x"] gives 150, and no "storages" at all
  // gives 0.
  uint64_t stored = 0;
  if (const Array* storages = json_spirit::object_get_array(doc, "storages")) {
    for (const Value& st : *storages) {
      uint64_t n = 0;
      if (st.type() == json_spirit::obj_type && json_spirit::object_get(st.get_obj(), "size", n))
        stored += n;
    }
  }
  s.set("stored_size", stored);
  copy("base_uuids", "base_uuids");
  // What a restore of the set needs to name its parts.
  copy("resource_uuid", "resource_uuid");
  copy("owner_host_id", "host_id");
  copy("owner_host_name", "host_name");
  // A listed part keeps only its object entries, each cut to the given fields; a missing key
  // leaves the part out, while an array of non-objects gives an empty one.
  auto parts = [&](const char* key, std::initializer_list<const char*> fields) {
    const Array* list = json_spirit::object_get_array(doc, key);
    if (!list) return;
    Array out;
    for (const Value& v : *list) {
      if (v.type() != json_spirit::obj_type) continue;
      Object part;
      for (const char* f : fields)
        if (const Value* x = json_spirit::object_get_value(v.get_obj(), f)) part.set(f, *x);
      out.push_back(Value(std::move(part)));
    }
    s.set(key, std::move(out));
  };
  parts("disks", {"vol_id", "storage_pool_id", "path", "size", "driver_type", "boot_order"});
  parts("nics", {"interface_id", "mac", "model", "network_type", "port_group_id", "vpc"});
  copy("verify", "verify");
  return s;
}

bool list_backup_sets(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                      const std::string& platform_uuid, const std::string& vm, Array& sets,
                      std::string& error) {
  // The catalog operator gets the same retry cap as the other calls, so an unreachable service
  // fails within seconds.
  RESTful_Catalog_Operator catalog(storage_url, access_key, MAX_RECONNECT_SECS);
  auto query = [&](const char* vm_key, Array& docs) {
    Object q;
    q.set("host_uuid", platform_uuid);
    if (vm_key) q.set(vm_key, vm);
    // Ascending start time is what makes the sets come out oldest first.
    q.set("sort", "backup_start_time");
    q.set("order", "asc");
    if (catalog.get_view(GROUP, "catalogs", q, docs)) return true;
    error =
        "cannot read the catalog of the storage service at " + storage_url + ": " + catalog.error();
    return false;
  };
  Array docs;
  if (vm.empty()) {
    if (!query(nullptr, docs)) return false;
  } else if (!query("vm_id", docs) || (docs.empty() && !query("vm_name", docs))) {
    return false;
  }
  // sets is cleared only once the query has succeeded, so on failure the caller's array is left as
  // it was.
  sets.clear();
  for (const Value& d : docs)
    if (d.type() == json_spirit::obj_type) sets.push_back(Value(backup_set_summary(d.get_obj())));
  return true;
}

bool list_storage_pools(const std::string& storage_url,
                        const json_spirit::Secure_String& access_key, Array& pools,
                        std::string& error) {
  Upstream_JSON_RESTful_Client client;
  if (!service_client(storage_url, access_key, client, error)) return false;
  Value answer;
  const Array* rows = nullptr;
  if (!client.get("/d2/pools/v1", Object(), &answer)) {
    error =
        "cannot list the pools of the storage service at " + storage_url + ": " + client.error();
    return false;
  }
  // rows is assigned inside the condition; an answer that is not an object, or has no "rows"
  // array, is an error.
  if (answer.type() != json_spirit::obj_type ||
      !(rows = json_spirit::object_get_array(answer.get_obj(), "rows"))) {
    error = "the storage service at " + storage_url + " answered the pool list without \"rows\"";
    return false;
  }
  pools.clear();
  for (const Value& row : *rows) {
    if (row.type() != json_spirit::obj_type) continue;
    Object pool;
    // Each pool is cut to its uuid and name; rows that are not objects are dropped.
    for (const char* key : {"uuid", "name"})
      if (const Value* v = json_spirit::object_get_value(row.get_obj(), key)) pool.set(key, *v);
    pools.push_back(Value(std::move(pool)));
  }
  return true;
}

namespace {

// The machine id of vm as list_backup_sets matches it; false with error.
bool machine_id(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                const std::string& platform_uuid, const std::string& vm, std::string& id,
                std::string& error) {
  // The id comes from the first listed set that carries a vm_id, the oldest, so a name resolves to
  // the id its sets were stored under; with no sets there is no id.
  Array sets;
  if (!list_backup_sets(storage_url, access_key, platform_uuid, vm, sets, error)) return false;
  for (const Value& s : sets)
    if (s.type() == json_spirit::obj_type && json_spirit::object_get(s.get_obj(), "vm_id", id))
      return true;
  error = "no backup sets of machine " + vm;
  return false;
}

// Copies an object answer into out; any other JSON type is an error named after what.
bool answer_of(const Value& answer, Object& out, const std::string& what, std::string& error) {
  if (answer.type() != json_spirit::obj_type) {
    error = "the storage service answered " + what + " with something that is not an object";
    return false;
  }
  out = answer.get_obj();
  return true;
}

}  // namespace

bool start_verify(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                  const std::string& platform_uuid, const std::string& set, const std::string& vm,
                  Object& status, std::string& error) {
  // The platform is always in the filter; the machine is added as a resolved id, so a name works
  // too.
  Object filter{{"host_uuid", Value(platform_uuid)}};
  if (!vm.empty()) {
    std::string id;
    if (!machine_id(storage_url, access_key, platform_uuid, vm, id, error)) return false;
    filter.set("vm_id", id);
  }
  Object body{{"group", Value(GROUP)}, {"filter", Value(filter)}};
  // "sets" is sent only for one set; otherwise the filter alone picks the sets.
  if (!set.empty()) body.set("sets", Array{Value(set)});
  Upstream_JSON_RESTful_Client client;
  if (!service_client(storage_url, access_key, client, error)) return false;
  Value answer;
  if (!client.post("/d2/verify/v1", body, &answer)) {
    error =
        "the storage service at " + storage_url + " did not start the verify: " + client.error();
    return false;
  }
  return answer_of(answer, status, "the verify", error);
}

bool verify_status(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                   const std::string& id, bool cancel, Object& status, std::string& error) {
  Upstream_JSON_RESTful_Client client;
  if (!service_client(storage_url, access_key, client, error)) return false;
  Value answer;
  // The same path serves both: DELETE asks the verify to stop and returns its status, GET only
  // reads it.
  bool ok = cancel ? client.del("/d2/verify/v1/" + id, &answer)
                   : client.get("/d2/verify/v1/" + id, Object(), &answer);
  if (!ok) {
    error = "cannot read verify " + id + " of the storage service at " + storage_url + ": " +
            client.error();
    return false;
  }
  return answer_of(answer, status, "the verify status", error);
}

bool prune_sets(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                const std::string& platform_uuid, const std::string& vm, const Object& rules,
                bool dry_run, Object& answer, std::string& error) {
  Object filter{{"host_uuid", Value(platform_uuid)}};
  if (!vm.empty()) {
    std::string id;
    if (!machine_id(storage_url, access_key, platform_uuid, vm, id, error)) return false;
    filter.set("vm_id", id);
  }
  // The caller's rules are copied whole; "filter" and "dry_run" are set after, so they replace any
  // keys of those names in rules.
  Object body = rules;
  body.set("filter", filter);
  body.set("dry_run", dry_run);
  Upstream_JSON_RESTful_Client client;
  if (!service_client(storage_url, access_key, client, error)) return false;
  Value result;
  // The group is part of the path here, giving "/d2/catalog/v1/cnware/prune".
  if (!client.post(std::string("/d2/catalog/v1/") + GROUP + "/prune", body, &result)) {
    error = "the storage service at " + storage_url + " did not prune: " + client.error();
    return false;
  }
  return answer_of(result, answer, "the prune", error);
}

}  // namespace corvanta

// What the agent asks of the storage service for its own methods: the
// backup sets of a platform as the catalog holds them ("catalogs" view of the
// group "cnware"; "catalog.sets": one summary object per set, oldest first),
// the service's pools ("storage.pools"), verifies of stored sets
// ("catalog.verify", "catalog.verify_status") and retention
// ("catalog.prune"). Stateless; each call
// opens its own client, so calls may run on any thread.
#pragma once

#include "json/value.h"

#include <string>

namespace corvanta {

// Sets of the platform, filtered by machine when vm is not empty: vm is
// matched as a machine id, and when no set has that id, as a machine name.
// Each summary: {"uuid", "name", "incarnation", "type", "vm_id", "vm_name",
// "start_time", "end_time", "size", "source_size", "stored_size",
// "base_uuids", "resource_uuid", "host_id", "host_name", "disks": [{"vol_id",
// "storage_pool_id", "path", "size", "driver_type", "boot_order"}], "nics":
// [{"interface_id", "mac", "model", "network_type", "port_group_id",
// "vpc"}], "verify"} (stored_size: the bytes its storages hold; verify: the
// outcome of its last verify, {"state" "ok" or "damaged", "time",
// "problems"}, when it was verified). False with error
// set (without the key) when the catalog cannot be read.
bool list_backup_sets(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                      const std::string& platform_uuid, const std::string& vm,
                      json_spirit::Array& sets, std::string& error);

// The storage service's pools, each {"uuid", "name"}, in its order, for the
// agent's "storage.pools" method. False with error set (without the key)
// when the service cannot be read.
bool list_storage_pools(const std::string& storage_url,
                        const json_spirit::Secure_String& access_key, json_spirit::Array& pools,
                        std::string& error);

// Starts a verify by the storage service of the platform's sets: one set
// (set, a set uuid of the platform), a machine's sets (vm, an id or a name
// as list_backup_sets matches it) or, with both empty, all of them; every
// set their chains need is read too. status: the service's status of the
// new verify (its "id" for verify_status). False with error set.
bool start_verify(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                  const std::string& platform_uuid, const std::string& set, const std::string& vm,
                  json_spirit::Object& status, std::string& error);

// The status of a verify (cancel: asks it to stop first).
bool verify_status(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                   const std::string& id, bool cancel, json_spirit::Object& status,
                   std::string& error);

// Retention over the platform's sets (one machine's when vm is not empty):
// rules holds "keep_last", "keep_daily", "keep_weekly", "keep_monthly".
// answer: the service's outcome, each set's decision with its reasons.
bool prune_sets(const std::string& storage_url, const json_spirit::Secure_String& access_key,
                const std::string& platform_uuid, const std::string& vm,
                const json_spirit::Object& rules, bool dry_run, json_spirit::Object& answer,
                std::string& error);

// The summary of one catalog document (keys missing in it are left out).
json_spirit::Object backup_set_summary(const json_spirit::Object& doc);

}  // namespace corvanta

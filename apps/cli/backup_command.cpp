/*
 * Implements the CLI "backup" command. It parses the selection flags and options, resolves the
 * platform and each selected inventory item, and picks the storage pool. From these it builds a
 * job definition and starts it through run_job. The selected items form an ordered, duplicate-free
 * set, and both the job title and the source id come from that set. Because the source id is a
 * hash of the platform and the selection, repeated runs of the same selection share it.
 */
#include "apps/cli/backup_command.h"

#include "apps/cli/inventory_view.h"
#include "apps/cli/job_commands.h"
#include "apps/cli/job_run.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <tuple>
#include <utility>

namespace corvanta::cli {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Type and subtype codes for the job definition; the subtype tells a full backup from an
// incremental one.
constexpr int TYPE_BACKUP = 1;
constexpr int SUBTYPE_FULL = 1;
constexpr int SUBTYPE_INCREMENTAL = 2;
constexpr long MAX_PARALLEL_VMS = 1000;

const char* U_BACKUP =
    "backup PLATFORM [--vm|--host|--cluster|--pool|--group|--tag ID|NAME]... "
    "[--exclude PATTERN]... [--incremental] [--compression lz4|zstd|none] [--parallel-vms N] "
    "[--storage-pool POOL] [--name NAME] [--detach]";

// The selection flags and the inventory types they name.
const struct {
  const char* flag;
  const char* type;
} SELECTIONS[] = {
    {"--vm", "VirtualMachine"}, {"--host", "HostSystem"},     {"--cluster", "Cluster"},
    {"--pool", "Pool"},         {"--group", "BusinessGroup"}, {"--tag", "Tag"},
};

struct Entry {
  std::string id, name, type;
  // Ordering uses type and id only, so the same item selected twice (say once by id and once by
  // name) collapses into one entry.
  bool operator<(const Entry& e) const { return std::tie(type, id) < std::tie(e.type, e.id); }
};

// Every value of a repeatable option, in order; false when one lacks it.
bool take_all(std::vector<std::string>& args, const std::string& name,
              std::vector<std::string>& values) {
  std::string value;
  bool missing = false;
  while (take_option(args, name, value, missing)) values.push_back(value);
  return !missing;
}

// A uuid (version 8: name-based with SHA-256) of the platform and the
// selected entries, whatever their order: runs of the same selection share
// it, so an incremental finds the sets of the runs before.
std::string selection_id(const std::string& platform, const std::set<Entry>& entries) {
  // Entries come from a std::set and are already sorted by type and id, so the same selection
  // always gives the same text, whatever order the flags were in.
  std::string text = platform;
  for (const Entry& e : entries) text += "\n" + e.type + "\t" + e.id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // These two bytes set the version nibble to 8 and the variant bits to the RFC 4122 variant.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x80);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string uuid;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
    snprintf(hex, sizeof hex, "%02x", digest[i]);
    uuid += hex;
  }
  return uuid;
}

// The storage pool: the one given (its uuid or name), else the storage
// service's only pool.
bool storage_pool(const Options& o, const std::string& given, std::string& uuid,
                  std::string& error) {
  Value result;
  const Array* pools = nullptr;
  // If the pools cannot be listed, a given pool is passed on unchecked. Without one the command
  // cannot go on.
  if (!agent_list(o, "storage.pools", "pools", result, pools, error)) {
    if (!given.empty()) {  // the run will tell whether it exists
      uuid = given;
      return true;
    }
    error = "cannot list the storage pools (" + error + "); give one with --storage-pool POOL";
    return false;
  }
  std::string choices;
  for (const Object* p : objects(*pools)) {
    // A pool can be matched by uuid or by name; the first pool in the list that matches wins.
    if (!given.empty() && (str_of(*p, "uuid") == given || str_of(*p, "name") == given)) {
      uuid = str_of(*p, "uuid");
      return true;
    }
    choices += " " + str_of(*p, "uuid") + " (" + str_of(*p, "name") + ")";
  }
  // With no --storage-pool, the pool is chosen only when the service has exactly one. If that pool
  // has no uuid, the code falls through to the "choose one" error.
  if (given.empty() && pools->size() == 1) {
    uuid = str_of(*objects(*pools)[0], "uuid");
    if (!uuid.empty()) return true;
  }
  if (pools->empty())
    error = "the storage service has no pools; create one first";
  else if (given.empty())
    error = "the storage service has " + std::to_string(pools->size()) +
            " pools; choose one with --storage-pool:" + choices;
  else
    error = "no storage pool '" + given + "'; the pools are:" + choices;
  return false;
}

std::string default_name(const std::string& platform) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  // Local time, for example "backup-PLAT-20240131-094500"; names made within the same second are
  // equal.
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return "backup-" + platform + "-" + buf;
}

int cmd_backup(const Options& o, std::vector<std::string>& args) {
  std::vector<std::pair<const char*, std::string>> wanted;  // (type, id or name)
  // Every selection flag may repeat; an empty id or name is refused as if the value were missing.
  for (auto& s : SELECTIONS) {
    std::vector<std::string> keys;
    if (!take_all(args, s.flag, keys))
      return usage_error(std::string(s.flag) + " needs an id or a name", U_BACKUP);
    for (auto& k : keys) {
      if (k.empty()) return usage_error(std::string(s.flag) + " needs an id or a name", U_BACKUP);
      wanted.emplace_back(s.type, k);
    }
  }
  std::vector<std::string> exclusions;
  if (!take_all(args, "--exclude", exclusions))
    return usage_error("--exclude needs a name pattern", U_BACKUP);
  std::string compression = "lz4", parallel = "2", pool_key, name;
  bool missing = false;
  // Each call sets missing when its option lacks a value, and the check after all of them reports
  // that once.
  take_option(args, "--compression", compression, missing);
  take_option(args, "--parallel-vms", parallel, missing);
  take_option(args, "--storage-pool", pool_key, missing);
  take_option(args, "--name", name, missing);
  bool incremental = take_flag(args, "--incremental");
  bool detach = take_flag(args, "--detach");
  if (missing) return usage_error("an option is missing its value", U_BACKUP);
  // Known options have been removed by now, so anything that still looks like an option is
  // unknown.
  if (!leftover_option(args).empty())
    return usage_error("unknown option " + leftover_option(args), U_BACKUP);
  if (args.size() != 1) return usage_error("give one platform", U_BACKUP);
  if (wanted.empty())
    return usage_error(
        "select what to back up with --vm, --host, --cluster, --pool, --group or "
        "--tag",
        U_BACKUP);
  if (compression != "lz4" && compression != "zstd" && compression != "none")
    return usage_error("--compression must be lz4, zstd or none", U_BACKUP);
  char* end = nullptr;
  errno = 0;
  long parallel_vms = strtol(parallel.c_str(), &end, 10);
  // Rejects an empty value, trailing characters ("3x" leaves end at 'x'), overflow (errno) and
  // anything outside 1..MAX_PARALLEL_VMS.
  if (parallel.empty() || *end || errno || parallel_vms < 1 || parallel_vms > MAX_PARALLEL_VMS)
    return usage_error(
        "--parallel-vms needs a number from 1 to " + std::to_string(MAX_PARALLEL_VMS), U_BACKUP);
  const std::string& platform_key = args[0];
  if (name.empty()) name = default_name(platform_key);

  std::string platform, error;
  if (!platform_uuid(o, platform_key, platform, error)) return fail(error);
  std::set<Entry> entries;
  for (auto& w : wanted) {
    Inventory_Item item;
    if (!find_inventory_item(o, platform, platform_key, w.first, w.second, item, error))
      return fail(error);
    // Several flags that resolve to the same item end up as a single entry here.
    entries.insert(Entry{item.id, item.name, item.type});
  }
  std::string pool;
  if (!storage_pool(o, pool_key, pool, error)) return fail(error);

  Array source_entries;
  std::string title;
  for (const Entry& e : entries) {
    source_entries.push_back(
        Value(Object{{"id", Value(e.id)}, {"name", Value(e.name)}, {"type", Value(e.type)}}));
    // The title joins the entry names in type/id order, for example "web1, web2".
    title += (title.empty() ? "" : ", ") + e.name;
  }
  Array patterns;
  for (auto& x : exclusions) patterns.push_back(Value(x));
  // Apart from parallel_vms and compression, these values are fixed and cannot be set from the
  // command line.
  Object options{{"channels", Value(2)},
                 {"parallel_vms", Value(static_cast<int64_t>(parallel_vms))},
                 {"parallel_vms_per_host", Value(2)},
                 {"parallel_disks_per_vm", Value(2)},
                 {"parallel_workers_per_disk", Value(2)},
                 {"compression", Value(compression)},
                 {"storage_reserved_percent", Value(0)},
                 {"storage_reserved_bytes", Value(0)},
                 {"reserve_snapshot", Value(true)}};
  // The exclusion key is added only when at least one pattern was given.
  if (!patterns.empty()) options.set("exclusion", Value(std::move(patterns)));
  Object definition{{"name", Value(name)},
                    {"type", Value(TYPE_BACKUP)},
                    {"subtype", Value(incremental ? SUBTYPE_INCREMENTAL : SUBTYPE_FULL)},
                    {"host_id", Value(platform)},
                    {"target", Value(Object{{"id", Value(pool)}})},
                    {"source", Value(Object{{"id", Value(selection_id(platform, entries))},
                                            {"name", Value(title)},
                                            {"entries", Value(std::move(source_entries))}})},
                    {"options", Value(std::move(options))}};

  return run_job(o, Value(std::move(definition)), name,
                 "Backing up " + title + " of " + platform_key + " as job " + name, detach,
                 Summary_Style{"backed up", "-"});
}

}  // namespace

const Command& backup_command() {
  // Built once on first use and returned by reference on every later call.
  static const Command command = {"backup", U_BACKUP, cmd_backup};
  return command;
}

}  // namespace corvanta::cli

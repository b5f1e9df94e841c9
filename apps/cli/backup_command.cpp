#include "apps/cli/backup_command.h"

#include "apps/cli/inventory_view.h"
#include "apps/cli/job_commands.h"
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

constexpr int TYPE_BACKUP = 1;
constexpr int SUBTYPE_FULL = 1;
constexpr int SUBTYPE_INCREMENTAL = 2;
constexpr int STATE_COMPLETED = 7;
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

bool search(const Options& o, const std::string& platform, const std::string& type,
            const std::string& name, Value& result, const Array*& items, std::string& error) {
  Object params{{"uuid", Value(platform)}, {"subtype", Value("search")}, {"view", Value("hosts")},
                {"moid", Value("")},       {"search_type", Value(type)}, {"name", Value(name)}};
  if (!agent_call(o, "cnware.list", Value(std::move(params)), result, error)) {
    error = "cannot look up " + type + " '" + name + "': " + explain_error(error);
    return false;
  }
  return answer_array(result, "cnware.list", items, error);
}

// The inventory item that key names: its id, else the one item of that
// exact name. An unknown or ambiguous key is an error naming the choices.
bool resolve(const Options& o, const std::string& platform, const std::string& platform_name,
             const std::string& type, const std::string& key, Entry& out, std::string& error) {
  Value result;
  const Array* items = nullptr;
  if (!search(o, platform, type, key, result, items, error)) return false;
  std::vector<const Object*> named;
  for (const Object* item : objects(*items)) {
    if (str_of(*item, "uuid") == key) {
      out = Entry{key, str_of(*item, "name"), type};
      return true;
    }
    if (str_of(*item, "name") == key) named.push_back(item);
  }
  if (named.size() == 1) {
    out = Entry{str_of(*named[0], "uuid"), key, type};
    return !out.id.empty() || (error = type + " '" + key + "' has no id", false);
  }
  if (named.size() > 1) {
    error = "more than one " + type + " is named '" + key + "'; give one of their ids:";
    for (const Object* item : named) error += " " + str_of(*item, "uuid");
    return false;
  }
  // Not a name: an id is looked for among all of the type.
  if (!search(o, platform, type, "", result, items, error)) return false;
  for (const Object* item : objects(*items))
    if (str_of(*item, "uuid") == key) {
      out = Entry{key, str_of(*item, "name"), type};
      return true;
    }
  error = "no " + type + " named '" + key + "' or with that id on platform " + platform_name +
          " (see: corvanta search " + platform_name + " " + type + " '" + key + "')";
  return false;
}

// A uuid (version 8: name-based with SHA-256) of the platform and the
// selected entries, whatever their order: runs of the same selection share
// it, so an incremental finds the sets of the runs before.
std::string selection_id(const std::string& platform, const std::set<Entry>& entries) {
  std::string text = platform;
  for (const Entry& e : entries) text += "\n" + e.type + "\t" + e.id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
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
    if (!given.empty() && (str_of(*p, "uuid") == given || str_of(*p, "name") == given)) {
      uuid = str_of(*p, "uuid");
      return true;
    }
    choices += " " + str_of(*p, "uuid") + " (" + str_of(*p, "name") + ")";
  }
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

std::string backup_type_text(int64_t type) {
  switch (type) {
    case 1:
      return "full";
    case 2:
      return "incremental";
    case 3:
      return "cumulative";
  }
  return "-";
}

// Seconds between two "YYYY-MM-DD HH:MM:SS" texts; -1 when either is not one.
int64_t seconds_between(const std::string& from, const std::string& to) {
  struct tm a = {}, b = {};
  const char* FORMAT = "%Y-%m-%d %H:%M:%S";
  const char* ea = strptime(from.c_str(), FORMAT, &a);
  const char* eb = strptime(to.c_str(), FORMAT, &b);
  if (!ea || *ea || !eb || *eb) return -1;
  return static_cast<int64_t>(timegm(&b) - timegm(&a));
}

std::string duration_text(int64_t seconds) {
  if (seconds < 0) return "-";
  char buf[32];
  snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
           static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

int64_t int_of(const Object& o, const char* key) {
  int64_t v = 0;
  json_spirit::object_get(o, key, v);
  return v;
}

// A row per machine of the result (and per machine of the progress list
// that has none, such as a skipped one), the alerts worth a look, and the
// outcome.
void print_summary(const Object& s) {
  printf("\n%-32s %-12s %-10s %10s %10s %9s\n", "MACHINE", "TYPE", "RESULT", "SIZE", "STORED",
         "TIME");
  std::set<std::string> shown;
  std::vector<std::string> failures;
  size_t ok = 0, failed = 0;
  const Object* result = json_spirit::object_get_object(s, "result");
  if (const Array* history = result ? json_spirit::object_get_array(*result, "cnware") : nullptr)
    for (const Object* h : objects(*history)) {
      bool succeed = false;
      json_spirit::object_get(*h, "succeed", succeed);
      uint64_t size = 0, stored = 0;
      json_spirit::object_get(*h, "size", size);
      json_spirit::object_get(*h, "storaged_size", stored);
      std::string name = str_of(*h, "name");
      shown.insert(str_of(*h, "vm_id"));
      (succeed ? ok : failed)++;
      if (!succeed && !str_of(*h, "error").empty())
        failures.push_back(name + ": " + str_of(*h, "error"));
      printf(
          "%-32s %-12s %-10s %10s %10s %9s\n", name.c_str(),
          backup_type_text(int_of(*h, "backup_type")).c_str(), succeed ? "ok" : "FAILED",
          human_size(size).c_str(), human_size(stored).c_str(),
          duration_text(seconds_between(str_of(*h, "start_time"), str_of(*h, "end_time"))).c_str());
    }
  if (const Array* progress = json_spirit::object_get_array(s, "progress"))
    for (const Object* m : objects(*progress)) {
      if (shown.count(str_of(*m, "uuid"))) continue;
      ++failed;
      printf("%-32s %-12s %-10s %10s %10s %9s\n", str_of(*m, "name").c_str(), "-",
             str_of(*m, "state_name").c_str(), "-", "-", "-");
    }
  if (shown.empty() && failed == 0) printf("(no machines)\n");
  for (const std::string& f : failures) printf("  %s\n", f.c_str());
  if (const Array* alerts = json_spirit::object_get_array(s, "alerts")) {
    bool header = false;
    for (const Object* a : objects(*alerts)) {
      if (level_text(int_of(*a, "level")) == "info") continue;
      if (!header) printf("Alerts:\n");
      header = true;
      const Value* params = json_spirit::object_get_value(*a, "params");
      printf("  %-7s code %-6lld %s\n", level_text(int_of(*a, "level")).c_str(),
             static_cast<long long>(int_of(*a, "code")),
             params ? json_spirit::write(*params).c_str() : "[]");
    }
  }
  uint64_t size = 0, stored = 0;
  json_spirit::object_get(s, "size", size);
  json_spirit::object_get(s, "set_storage_size", stored);
  std::string message = str_of(s, "message");
  printf("Job %s %s%s: %zu machine%s backed up, %zu not; %s read, %s stored\n",
         str_of(s, "name").c_str(), str_of(s, "state_name").c_str(),
         message.empty() || message == "completed" || message == "canceled"
             ? ""
             : (" (" + message + ")").c_str(),
         ok, ok == 1 ? "" : "s", failed, human_size(size).c_str(), human_size(stored).c_str());
}

std::string default_name(const std::string& platform) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return "backup-" + platform + "-" + buf;
}

int cmd_backup(const Options& o, std::vector<std::string>& args) {
  std::vector<std::pair<const char*, std::string>> wanted;  // (type, id or name)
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
  take_option(args, "--compression", compression, missing);
  take_option(args, "--parallel-vms", parallel, missing);
  take_option(args, "--storage-pool", pool_key, missing);
  take_option(args, "--name", name, missing);
  bool incremental = take_flag(args, "--incremental");
  bool detach = take_flag(args, "--detach");
  if (missing) return usage_error("an option is missing its value", U_BACKUP);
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
  if (parallel.empty() || *end || errno || parallel_vms < 1 || parallel_vms > MAX_PARALLEL_VMS)
    return usage_error(
        "--parallel-vms needs a number from 1 to " + std::to_string(MAX_PARALLEL_VMS), U_BACKUP);
  const std::string& platform_key = args[0];
  if (name.empty()) name = default_name(platform_key);

  std::string platform, error;
  if (!platform_uuid(o, platform_key, platform, error)) return fail(error);
  std::set<Entry> entries;
  for (auto& w : wanted) {
    Entry e;
    if (!resolve(o, platform, platform_key, w.first, w.second, e, error)) return fail(error);
    entries.insert(e);
  }
  std::string pool;
  if (!storage_pool(o, pool_key, pool, error)) return fail(error);

  Array source_entries;
  std::string title;
  for (const Entry& e : entries) {
    source_entries.push_back(
        Value(Object{{"id", Value(e.id)}, {"name", Value(e.name)}, {"type", Value(e.type)}}));
    title += (title.empty() ? "" : ", ") + e.name;
  }
  Array patterns;
  for (auto& x : exclusions) patterns.push_back(Value(x));
  Object options{{"channels", Value(2)},
                 {"parallel_vms", Value(static_cast<int64_t>(parallel_vms))},
                 {"parallel_vms_per_host", Value(2)},
                 {"parallel_disks_per_vm", Value(2)},
                 {"parallel_workers_per_disk", Value(2)},
                 {"compression", Value(compression)},
                 {"storage_reserved_percent", Value(0)},
                 {"storage_reserved_bytes", Value(0)},
                 {"reserve_snapshot", Value(true)}};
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

  Value result;
  const Object* answer = nullptr;
  std::string job_id, run_id;
  if (!agent_call(o, "job.create", Value(std::move(definition)), result, error) ||
      !answer_object(result, "job.create", answer, error) ||
      !answer_member(*answer, "job.create", "id", job_id, error))
    return refuse(error);
  if (!agent_call(o, "job.run", Value(Object{{"id", Value(job_id)}}), result, error) ||
      !answer_object(result, "job.run", answer, error) ||
      !answer_member(*answer, "job.run", "run_id", run_id, error))
    return refuse("job " + name + " was created but did not start: " + error);
  if (detach) {
    if (o.json)
      print_json(result);
    else
      printf("Started job %s (run %s); follow it with: corvanta job show %s --watch\n",
             name.c_str(), run_id.c_str(), name.c_str());
    return EXIT_OK;
  }
  if (!o.json) {
    printf("Backing up %s of %s as job %s\n", title.c_str(), platform_key.c_str(), name.c_str());
    fflush(stdout);
  }
  Watch_Style style;
  style.quiet = o.json;
  style.offer_cancel = true;
  Value status;
  bool ended = false;
  int rc = watch_job(o, job_id, style, status, ended);
  if (!ended) return EXIT_FAILED;
  if (o.json)
    print_json(status);
  else
    print_summary(status.get_obj());
  return rc == EXIT_OK && int_of(status.get_obj(), "state") == STATE_COMPLETED ? EXIT_OK
                                                                               : EXIT_FAILED;
}

}  // namespace

const Command& backup_command() {
  static const Command command = {"backup", U_BACKUP, cmd_backup};
  return command;
}

}  // namespace corvanta::cli

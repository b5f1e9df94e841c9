/*
 * Turns the restore command's arguments into a restore job and runs it. cmd_restore first checks
 * flag combinations without any agent call, then resolves the platform, picks the backup set with
 * find_set (by uuid, or a machine's newest up to a time), maps --disks keys to the set's disks and
 * looks up machines with the target name to choose between a new machine and restoring over one.
 * It then assembles a definition with a single entry naming the set, the machine target, the
 * chosen volumes and, for a new machine, its networks, asks before overwriting and hands the
 * definition to run_job.
 */
#include "apps/cli/restore_command.h"

#include "apps/cli/inventory_view.h"
#include "apps/cli/job_run.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace corvanta::cli {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Job type and subtypes the definition carries; the subtype follows --overwrite.
constexpr int TYPE_RESTORE = 2;
constexpr int SUBTYPE_DISK = 23;
constexpr int SUBTYPE_VM = 24;
// The network_type written for an interface whose record has a vpc object, in place of its own.
constexpr int NETWORK_VPC = 1;

// Shown with every usage error of this command.
const char* U_RESTORE =
    "restore PLATFORM SET | restore PLATFORM --vm NAME (--latest | --at TIME) "
    "[--to-host HOST] [--name NEW_NAME] [--overwrite [--disks VOL]...] [--storage-pool POOL] "
    "[--start] [--reserve-mac] [--yes] [--detach]";

int64_t int_of(const Object& o, const char* key) {
  int64_t v = 0;
  json_spirit::object_get(o, key, v);
  return v;
}

// "YYYY-MM-DD[ HH:MM[:SS]]" (local time, also with "T") or seconds since
// the epoch; -1 when text is neither.
int64_t parse_time(const std::string& text) {
  // All-digit text is taken as epoch seconds as given, so "0" is accepted as time 0.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    return strtoll(text.c_str(), nullptr, 10);
  // Formats are tried in order and the first that consumes the whole text wins; fields a format
  // lacks stay 0, so a bare date means local midnight.
  for (const char* format :
       {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    struct tm tm = {};
    const char* end = strptime(text.c_str(), format, &tm);
    if (end && *end == '\0') {
      // -1 lets mktime decide daylight saving for that local time; mktime's -1 on failure passes
      // through as "not a time".
      tm.tm_isdst = -1;
      return static_cast<int64_t>(mktime(&tm));
    }
  }
  return -1;
}

// The set to restore: the one whose uuid is key, or of the machine vm the
// newest (at < 0) or the newest taken at or before at.
bool find_set(const Options& o, const std::string& platform, const std::string& platform_name,
              const std::string& key, const std::string& vm, int64_t at, Object& set,
              std::string& error) {
  // The vm filter is sent only with --vm; a lookup by uuid asks for every set of the platform.
  Object params{{"platform", Value(platform)}};
  if (!vm.empty()) params.set("vm", vm);
  Value result;
  const Object* answer = nullptr;
  const Array* sets = nullptr;
  if (!agent_call(o, "catalog.sets", Value(std::move(params)), result, error) ||
      !answer_object(result, "catalog.sets", answer, error) ||
      !answer_member(*answer, "catalog.sets", "sets", sets, error))
    return false;
  std::vector<const Object*> all = objects(*sets);
  if (!key.empty()) {
    // A lookup by uuid ignores at; the first set with that uuid is taken.
    for (const Object* s : all)
      if (str_of(*s, "uuid") == key) {
        set = *s;
        return true;
      }
    error = "no backup set '" + key + "' on platform " + platform_name + " (see: corvanta sets " +
            platform_name + ")";
    return false;
  }
  if (all.empty()) {
    error = "no backup sets of machine '" + vm + "' on platform " + platform_name;
    return false;
  }
  const Object* chosen = nullptr;
  // Relies on the list being oldest first, so the last set that qualifies is the newest; at < 0
  // (--latest) takes the last set.
  for (const Object* s : all)  // oldest first
    if (at < 0 || int_of(*s, "start_time") <= at) chosen = s;
  // Example: sets started at 100, 200 and 300 with at = 250 choose 200; with at = 50 none
  // qualifies and the error names the oldest, 100.
  if (!chosen) {
    error = "no backup set of machine '" + vm +
            "' was taken at or before that time; the oldest is from " +
            time_text(int_of(*all.front(), "start_time"));
    return false;
  }
  set = *chosen;
  return true;
}

// The machines named exactly name.
bool machines_named(const Options& o, const std::string& platform, const std::string& name,
                    std::vector<Inventory_Item>& found, std::string& error) {
  Value result;
  const Array* items = nullptr;
  if (!search_inventory(o, platform, "VirtualMachine", name, "", result, items, error))
    return false;
  found.clear();
  // Search results are kept only on exact name equality; each kept item has id and name but empty
  // attributes.
  for (const Object* item : objects(*items))
    if (str_of(*item, "name") == name)
      found.push_back(Inventory_Item{str_of(*item, "uuid"), name, "VirtualMachine", Object()});
  return true;
}

// Where a disk goes when a storage pool was given.
Object volume_target(const Inventory_Item& pool, const Object& disk) {
  // The pool's type is used only when it is an integer; otherwise 0 is sent.
  int64_t type = 0;
  if (const Value* t = json_spirit::object_get_value(pool.attrs, "type"))
    if (t->type() == json_spirit::int_type) type = t->get_int64();
  // A disk with no driver_type (0) gets format 1; other values are copied.
  int64_t format = int_of(disk, "driver_type");
  return Object{{"storage_pool_id", Value(pool.id)},
                {"storage_pool_type", Value(type)},
                {"format", Value(format == 0 ? 1 : format)}};
}

int cmd_restore(const Options& o, std::vector<std::string>& args) {
  std::string vm, at_text, to_host, new_name, pool_key;
  std::vector<std::string> disks;
  bool missing = false;
  take_option(args, "--vm", vm, missing);
  take_option(args, "--at", at_text, missing);
  take_option(args, "--to-host", to_host, missing);
  take_option(args, "--name", new_name, missing);
  take_option(args, "--storage-pool", pool_key, missing);
  std::string value;
  // --disks may repeat and each value may hold several keys split by commas.
  while (take_option(args, "--disks", value, missing)) {
    // at runs up to value.size() so the piece after the last comma is read; empty pieces are
    // skipped. Example: "a,,b" gives a and b; for "a,b" at goes 0, 2, then 4 and stops.
    for (size_t at = 0, comma; at <= value.size(); at = comma + 1) {
      comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      if (comma > at) disks.push_back(value.substr(at, comma - at));
    }
  }
  bool latest = take_flag(args, "--latest");
  bool overwrite = take_flag(args, "--overwrite");
  bool start = take_flag(args, "--start");
  bool reserve_mac = take_flag(args, "--reserve-mac");
  bool yes = take_flag(args, "--yes");
  bool detach = take_flag(args, "--detach");
  // missing is set by any option above that appeared without a value.
  if (missing) return usage_error("an option is missing its value", U_RESTORE);
  if (!leftover_option(args).empty())
    return usage_error("unknown option " + leftover_option(args), U_RESTORE);
  // Positional arguments: the platform and, optionally, a set id.
  if (args.empty() || args.size() > 2) return usage_error("give a platform and a set", U_RESTORE);
  std::string set_key = args.size() == 2 ? args[1] : "";
  // Exactly one of a set id and --vm: both or neither is a usage error.
  if (set_key.empty() == vm.empty())
    return usage_error("give either a set id or --vm NAME with --latest or --at TIME", U_RESTORE);
  // With --vm exactly one of --latest and --at is needed.
  if (!vm.empty() && latest == !at_text.empty())
    return usage_error("--vm needs either --latest or --at TIME", U_RESTORE);
  if (vm.empty() && (latest || !at_text.empty()))
    return usage_error("--latest and --at go with --vm", U_RESTORE);
  int64_t at = -1;
  // at stays -1 with --latest, which find_set reads as the newest set.
  if (!at_text.empty() && (at = parse_time(at_text)) < 0)
    return usage_error("--at needs a time as YYYY-MM-DD[ HH:MM[:SS]] or seconds since 1970",
                       U_RESTORE);
  if (!disks.empty() && !overwrite)
    return usage_error(
        "--disks restores disks of an existing machine: use it with --overwrite; a new "
        "machine gets every disk",
        U_RESTORE);
  if (overwrite && !to_host.empty())
    return usage_error("--to-host makes a new machine; it does not go with --overwrite", U_RESTORE);

  const std::string& platform_key = args[0];
  std::string platform, error;
  // platform_key stays the text the user gave, for messages; platform is the uuid used in agent
  // calls.
  if (!platform_uuid(o, platform_key, platform, error)) return fail(error);
  Object set;
  if (!find_set(o, platform, platform_key, set_key, vm, at, set, error)) return fail(error);
  std::string set_uuid = str_of(set, "uuid"), source_vm = str_of(set, "vm_id");
  // The same name is checked for clashes below and, with --overwrite, names the machine to write
  // over.
  std::string name = new_name.empty() ? str_of(set, "vm_name") : new_name;
  std::string set_time = time_text(int_of(set, "start_time"));
  const Array* set_disks = json_spirit::object_get_array(set, "disks");
  const Array* set_nics = json_spirit::object_get_array(set, "nics");
  // Every later step reads these members, so a set without them stops here.
  if (source_vm.empty() || name.empty() || str_of(set, "resource_uuid").empty() || !set_disks)
    return fail("backup set " + set_uuid + " does not name its machine, resource and disks");

  // The disks asked for, each by its volume id or its file name.
  std::vector<const Object*> chosen;
  // Lists each disk as "vol_id (file name)" for the error below; rfind('/') + 1 is 0 when the path
  // has no slash, giving the whole path.
  std::string choices;
  for (const Object* d : objects(*set_disks)) {
    std::string path = str_of(*d, "path");
    choices += " " + str_of(*d, "vol_id") + " (" + path.substr(path.rfind('/') + 1) + ")";
  }
  for (const std::string& key : disks) {
    const Object* hit = nullptr;
    for (const Object* d : objects(*set_disks)) {
      std::string path = str_of(*d, "path");
      // A key matches a disk by vol_id or by file name; when several disks match, the last one
      // wins.
      if (str_of(*d, "vol_id") == key || path.substr(path.rfind('/') + 1) == key) hit = d;
    }
    if (!hit)
      return fail("backup set " + set_uuid + " has no disk '" + key + "'; its disks:" + choices);
    chosen.push_back(hit);
  }

  std::vector<Inventory_Item> same_name;
  // The number of machines with that name decides the mode: overwriting needs exactly one, a new
  // machine needs none.
  if (!machines_named(o, platform, name, same_name, error)) return fail(error);
  Inventory_Item host, target;
  if (overwrite) {
    if (same_name.empty())
      return fail("no machine named '" + name + "' on platform " + platform_key +
                  " to restore over; without --overwrite it is restored as a new machine");
    if (same_name.size() > 1)
      return fail("more than one machine is named '" + name + "'; nothing was restored");
    target = same_name[0];
    // Its host, for the job and the storage pool.
    Value result;
    const Array* items = nullptr;
    // Searched again because machines_named keeps no attributes; the host comes from the matching
    // item's extended_attrs.
    if (!search_inventory(o, platform, "VirtualMachine", name, "", result, items, error))
      return fail(error);
    for (const Object* item : objects(*items))
      if (str_of(*item, "uuid") == target.id)
        if (const Object* attrs = json_spirit::object_get_object(*item, "extended_attrs"))
          host.id = str_of(*attrs, "host_id");
    // Without a host on the machine, the set's host is used.
    if (host.id.empty()) host.id = str_of(set, "host_id");
  } else {
    if (!same_name.empty())
      return fail("a machine named '" + name + "' exists on platform " + platform_key +
                  "; give --name NEW_NAME to restore it as a new machine, or --overwrite to "
                  "restore over it");
    // A new machine goes to the set's host unless --to-host names another.
    if (to_host.empty())
      host.id = str_of(set, "host_id");
    else if (!find_inventory_item(o, platform, platform_key, "HostSystem", to_host, host, error))
      return fail(error);
  }
  Inventory_Item pool;
  if (!pool_key.empty() && !find_inventory_item(o, platform, platform_key, "StoragePool", pool_key,
                                                pool, error, host.id))
    return fail(error);

  Object vm_target{{"vm_name", Value(name)}, {"host_id", Value(host.id)}};
  // vm_id appears only when overwriting and names the machine written over.
  if (overwrite) vm_target.set("vm_id", target.id);
  Object entry{
      {"catalog_uuid", Value(set_uuid)},
      {"vm_base", Value(Object{{"src_id", Value(source_vm)}, {"target", Value(vm_target)}})}};
  Array volumes;
  // With a pool but no --disks, every disk of the set gets a volume entry so each can be placed in
  // the pool; with neither, no volumes list is sent.
  if (chosen.empty() && !pool_key.empty()) chosen = objects(*set_disks);
  for (const Object* d : chosen) {
    Object v{{"src_id", Value(str_of(*d, "vol_id"))}};
    if (!pool_key.empty()) v.set("target", volume_target(pool, *d));
    volumes.push_back(Value(std::move(v)));
  }
  if (!volumes.empty()) entry.set("volumes", std::move(volumes));
  // A new machine joins the networks its interfaces were on.
  Array nics;
  // Interfaces are mapped only for a new machine.
  if (!overwrite && set_nics)
    for (const Object* n : objects(*set_nics)) {
      Object t{{"model", Value(int_of(*n, "model"))},
               {"network_type", Value(int_of(*n, "network_type"))},
               {"port_group_id", Value(str_of(*n, "port_group_id"))}};
      if (const Object* vpc = json_spirit::object_get_object(*n, "vpc")) {
        t.set("vpc_id", str_of(*vpc, "id"));
        t.set("private_net_id", str_of(*vpc, "private_net"));
        t.set("network_type", NETWORK_VPC);
      }
      // An interface with neither a port group nor a VPC is left out.
      if (str_of(t, "port_group_id").empty() && str_of(t, "vpc_id").empty()) continue;
      nics.push_back(
          Value(Object{{"src_id", Value(str_of(*n, "interface_id"))}, {"target", Value(t)}}));
    }
  if (!nics.empty()) entry.set("nics", std::move(nics));

  if (overwrite && !yes) {
    std::string what = disks.empty() ? "its disks" : "the disks";
    if (!disks.empty())
      for (const std::string& d : disks) what += " " + d;
    std::string question = "Restore over machine " + name + " (" + target.id + ") of " +
                           platform_key + ": " + what + " will be written with backup set " +
                           set_uuid + " of " + set_time + ". Continue?";
    // A confirmation cannot be asked without a terminal on stdin, so the command fails and points
    // to --yes.
    if (!isatty(STDIN_FILENO))
      return fail("restoring over machine " + name +
                  " overwrites its data: confirm it on a terminal, or give --yes");
    if (!confirm_on_terminal(question)) return fail("nothing was restored");
  }

  // Fixed restore options; only restore_mac and start_vm come from flags.
  Object options{{"original_restore", Value(false)},
                 {"restore_mac", Value(reserve_mac)},
                 {"start_vm", Value(start)},
                 {"duplicate_vm", Value("ignore")},
                 {"channels", Value(2)},
                 {"parallel_vms", Value(1)},
                 {"parallel_vms_per_host", Value(1)},
                 {"parallel_disks_per_vm", Value(2)},
                 {"parallel_workers_per_disk", Value(2)},
                 {"write_buffer_size", Value(8388608)}};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  // A local-time stamp to the second, so restores of the same machine started in different seconds
  // get different job names.
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string job_name = "restore-" + name + "-" + stamp;
  // host_id of the definition is the platform uuid, not the machine's host.
  Object definition{{"name", Value(job_name)},
                    {"type", Value(TYPE_RESTORE)},
                    {"subtype", Value(overwrite ? SUBTYPE_DISK : SUBTYPE_VM)},
                    {"host_id", Value(platform)},
                    {"retry_count", Value(0)},
                    // The backed-up resource: its protection decides what may be restored.
                    {"source", Value(Object{{"id", Value(str_of(set, "resource_uuid"))},
                                            {"name", Value(name)},
                                            {"entries", Value(Array{Value(std::move(entry))})}})},
                    {"options", Value(std::move(options))}};
  std::string intro =
      overwrite ? "Restoring " + str_of(set, "vm_name") + " of " + set_time + " over machine " +
                      name + " of " + platform_key + " as job " + job_name
                : "Restoring " + str_of(set, "vm_name") + " of " + set_time + " as new machine " +
                      name + " of " + platform_key + " as job " + job_name;
  // Summary rows of this run read "restored", and rows without a backup type show "restore".
  return run_job(o, Value(std::move(definition)), job_name, intro, detach,
                 Summary_Style{"restored", "restore"});
}

}  // namespace

// Built on the first call and shared after.
const Command& restore_command() {
  static const Command command = {"restore", U_RESTORE, cmd_restore};
  return command;
}

}  // namespace corvanta::cli

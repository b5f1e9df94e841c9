/*
 * Runs the "verify" and "prune" commands on a platform's stored backup sets through the agent,
 * using agent_call and the answer checks from cli.h. cmd_verify starts a verify and gets an id
 * back. It then polls catalog.verify_status about every half second until the state is no longer
 * "running", and sends a cancel once after the first Ctrl-C. cmd_prune turns the --keep-* counts
 * into one catalog.prune call with no time limit, then prints a row per decision and the totals.
 * catalog_commands() exposes both in a table, which commands() in cli.cpp appends to the full
 * command list.
 */
#include "apps/cli/catalog_commands.h"

#include "apps/cli/job_commands.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace corvanta::cli {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Gives 0 when the key is absent or object_get does not fill v, so a missing counter reads as zero
// rather than failing.
uint64_t uint_of(const Object& o, const char* key) {
  uint64_t v = 0;
  json_spirit::object_get(o, key, v);
  return v;
}

double seconds_of(const Object& o) {
  double v = 0;
  json_spirit::object_get(o, "seconds", v);
  return v;
}

// Gives the element count of the array under key, or 0 when the key is missing or not an array.
size_t count_of(const Object& o, const char* key) {
  const Array* a = json_spirit::object_get_array(o, key);
  return a ? a->size() : 0;
}

// "1.2 GiB of 3.0 GiB (40%), objects 3/8, 120.0 MiB/s, 0:15 left"
std::string progress_text(const Object& s, bool running) {
  // With done 400 and total 1000 this gives "(40%)". done >= total is capped at 100, and a zero
  // total leaves the percentage out, so there is no division by zero.
  uint64_t done = uint_of(s, "bytes_done"), total = uint_of(s, "bytes");
  std::string text = human_size(done) + " of " + human_size(total);
  if (total) text += " (" + std::to_string(done >= total ? 100 : done * 100 / total) + "%)";
  text += ", objects " + std::to_string(uint_of(s, "objects_done")) + "/" +
          std::to_string(uint_of(s, "objects"));
  // The rate comes from rate_text; when that is empty the line ends after the object counts with
  // no trailing comma.
  std::string rate = rate_text(done, total, seconds_of(s), running);
  return rate.empty() ? text : text + ", " + rate;
}

void print_verify_summary(const Object& s) {
  if (const Array* problems = json_spirit::object_get_array(s, "problems")) {
    // objects() skips entries that are not objects, so a malformed problem entry is silently left
    // out.
    for (const Object* p : objects(*problems)) {
      printf("DAMAGED %s at byte %llu (set %s, disk %s): %s\n", str_of(*p, "path").c_str(),
             static_cast<unsigned long long>(uint_of(*p, "offset")), str_of(*p, "set").c_str(),
             str_of(*p, "object").c_str(), str_of(*p, "error").c_str());
      // Only the string entries of "breaks" are joined, separated by ", ". An absent or empty list
      // prints an empty "breaks:" line.
      std::string broken;
      if (const Array* b = json_spirit::object_get_array(*p, "breaks"))
        for (const Value& u : *b)
          if (u.type() == json_spirit::str_type)
            broken += (broken.empty() ? "" : ", ") + u.get_str();
      printf("  breaks: %s\n", broken.c_str());
    }
  }
  std::string state = str_of(s, "state");
  // Seconds are rounded to the nearest whole second (14.6 becomes 15). The rate in parentheses
  // appears only when rate_text gives a non-empty text for the bytes read.
  printf("Verify %s: %s sets, %s objects, %s read in %s%s: %zu clean, %zu damaged\n",
         state == "done" ? "done" : state.c_str(), std::to_string(uint_of(s, "sets")).c_str(),
         std::to_string(uint_of(s, "objects")).c_str(),
         human_size(uint_of(s, "bytes_done")).c_str(),
         duration_text(static_cast<int64_t>(seconds_of(s) + 0.5)).c_str(),
         rate_text(uint_of(s, "bytes_done"), 0, seconds_of(s), false).empty()
             ? ""
             : (" (" + rate_text(uint_of(s, "bytes_done"), 0, seconds_of(s), false) + ")").c_str(),
         count_of(s, "clean_sets"), count_of(s, "damaged_sets"));
  // The reminder is printed only when at least one set is in "damaged_sets".
  if (count_of(s, "damaged_sets"))
    printf("Damaged sets are marked in the catalog; a restore from them is refused.\n");
}

const char* U_VERIFY = "verify PLATFORM [SET | --vm NAME | --all]";

// Starts a verify through the agent and follows it: a progress line on a
// terminal, then the damaged pieces and a summary (or the final status
// with --json). Ctrl-C cancels it. 0 when everything read is clean.
int cmd_verify(const Options& o, std::vector<std::string>& args) {
  // Options are taken out of args first, so what remains is the platform and an optional SET.
  std::string vm;
  bool missing = false;
  take_option(args, "--vm", vm, missing);
  if (missing) return usage_error("--vm needs a machine name or id", U_VERIFY);
  bool all = take_flag(args, "--all");
  if (!leftover_option(args).empty())
    return usage_error("unknown option " + leftover_option(args), U_VERIFY);
  // args[0] is the platform and args[1], when given, is the set; more than two positionals is an
  // error.
  if (args.empty() || args.size() > 2) return usage_error("give one platform", U_VERIFY);
  std::string set = args.size() == 2 ? args[1] : "";
  // Summing the three bools enforces exactly one selector. For example, a SET together with --all
  // gives 2 and is refused, and none of them gives 0.
  if ((!set.empty()) + (!vm.empty()) + all != 1)
    return usage_error("give one set, --vm NAME or --all", U_VERIFY);
  // With --all only the platform is sent, with no "set" or "vm" key.
  Object params{{"platform", Value(args[0])}};
  if (!set.empty()) params.set("set", set);
  if (!vm.empty()) params.set("vm", vm);
  Value result;
  std::string error;
  const Object* status = nullptr;
  // The start call's errors go through refuse to drop the JSON-RPC prefixes. Shape errors in the
  // answer go through fail, and the answer must carry a string "id" that every later poll sends.
  if (!agent_call(o, "catalog.verify", Value(params), result, error)) return refuse(error);
  std::string id;
  if (!answer_object(result, "catalog.verify", status, error) ||
      !answer_member(*status, "catalog.verify", "id", id, error))
    return fail(error);
  // The live line is drawn only when stdout is a terminal and --json is off; "\r\033[K" redraws
  // the same line each time.
  bool terminal = !o.json && isatty(STDOUT_FILENO);
  Interrupt_Guard guard;
  bool canceled = false;
  // The status is drawn before the running check, so the final state is drawn once before the loop
  // ends.
  for (;;) {
    bool running = str_of(*status, "state") == "running";
    if (terminal) {
      printf("\r\033[Kverify: %s", progress_text(*status, running).c_str());
      fflush(stdout);
    }
    if (!running) break;
    // Waits up to 500 ms in 100 ms steps, so a Ctrl-C is noticed within about 100 ms instead of
    // after the whole wait.
    for (int i = 0; i < 5 && !guard.interrupted(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Object q{{"id", Value(id)}};
    // "cancel" is sent only with the first poll after an interrupt. Later polls just follow the
    // run until the agent reports a state other than "running".
    if (guard.interrupted() && !canceled) {
      canceled = true;
      q.set("cancel", true);
    }
    if (!agent_call(o, "catalog.verify_status", Value(q), result, error)) {
      // Ends the progress line so the error starts on its own line.
      if (terminal) printf("\n");
      return refuse(error);
    }
    if (!answer_object(result, "catalog.verify_status", status, error)) return fail(error);
  }
  if (terminal) printf("\n");
  if (o.json)
    print_json(Value(*status));
  else
    print_verify_summary(*status);
  // Only a "done" state with no damaged sets gives EXIT_OK; a canceled or failed run, or any
  // damage, gives EXIT_FAILED.
  return str_of(*status, "state") == "done" && count_of(*status, "damaged_sets") == 0 ? EXIT_OK
                                                                                      : EXIT_FAILED;
}

const char* U_PRUNE =
    "prune PLATFORM [--keep-last N] [--keep-daily N] [--keep-weekly N] [--keep-monthly N] "
    "[--vm NAME] [--dry-run]";

// Retention per machine through the agent: each set's decision and why,
// then what went (or would go, with --dry-run).
int cmd_prune(const Options& o, std::vector<std::string>& args) {
  // Each --keep-* that is present must be a whole decimal from 0 to 1000000. Zero counts are still
  // sent, but only a count above 0 satisfies the "any" check below.
  Object params;
  bool any = false;
  const std::pair<const char*, const char*> rules[] = {{"--keep-last", "keep_last"},
                                                       {"--keep-daily", "keep_daily"},
                                                       {"--keep-weekly", "keep_weekly"},
                                                       {"--keep-monthly", "keep_monthly"}};
  for (auto& r : rules) {
    std::string value;
    bool missing = false;
    // An absent option is skipped. A present one with no value falls through with missing set, so
    // it can be reported below.
    if (!take_option(args, r.first, value, missing) && !missing) continue;
    char* end = nullptr;
    // A missing or empty value becomes -1. Because n < 0 is tested first, end is never
    // dereferenced when strtoll was not called; "5x" leaves *end at 'x' and is refused.
    long long n = missing || value.empty() ? -1 : std::strtoll(value.c_str(), &end, 10);
    if (n < 0 || *end || n > 1000000)
      return usage_error(std::string(r.first) + " needs a number of sets", U_PRUNE);
    params.set(r.second, static_cast<int64_t>(n));
    any = any || n > 0;
  }
  std::string vm;
  bool missing = false;
  take_option(args, "--vm", vm, missing);
  if (missing) return usage_error("--vm needs a machine name or id", U_PRUNE);
  bool dry_run = take_flag(args, "--dry-run");
  if (!leftover_option(args).empty())
    return usage_error("unknown option " + leftover_option(args), U_PRUNE);
  // After the options are taken, exactly one positional must remain: the platform.
  if (args.size() != 1) return usage_error("give one platform", U_PRUNE);
  if (!any)
    return usage_error(
        "give at least one of --keep-last, --keep-daily, --keep-weekly, "
        "--keep-monthly above 0",
        U_PRUNE);
  params.set("platform", args[0]);
  if (!vm.empty()) params.set("vm", vm);
  params.set("dry_run", dry_run);
  Value result;
  std::string error;
  const Object* answer = nullptr;
  const Array* decisions = nullptr;
  // Wait::UNLIMITED makes agent_call pass a read limit of 0 instead of the --timeout value.
  if (!agent_call(o, "catalog.prune", Value(params), result, error, Wait::UNLIMITED))
    return refuse(error);
  // The "decisions" array is required even with --json, so a malformed answer fails before
  // anything is printed.
  if (!answer_object(result, "catalog.prune", answer, error) ||
      !answer_member(*answer, "catalog.prune", "decisions", decisions, error))
    return fail(error);
  if (o.json) {
    print_json(result);
    return EXIT_OK;
  }
  printf("%-6s %-36s %-12s %-19s %-16s %s\n", "", "SET", "TYPE", "TIME", "MACHINE", "WHY");
  for (const Object* d : objects(*decisions)) {
    bool keep = false;
    int64_t start = 0;
    json_spirit::object_get(*d, "keep", keep);
    json_spirit::object_get(*d, "start_time", start);
    std::string why;
    if (const Array* reasons = json_spirit::object_get_array(*d, "reasons"))
      for (const Value& r : *reasons)
        if (r.type() == json_spirit::str_type) why += (why.empty() ? "" : ", ") + r.get_str();
    // Falls back to the machine id when the decision has no name.
    std::string machine =
        str_of(*d, "vm_name").empty() ? str_of(*d, "vm_id") : str_of(*d, "vm_name");
    printf("%-6s %-36s %-12s %-19s %-16s %s\n", keep ? "keep" : "remove",
           str_of(*d, "uuid").c_str(), str_of(*d, "type").c_str(), time_text(start).c_str(),
           machine.c_str(), why.c_str());
  }
  uint64_t gone = uint_of(*answer, "removed_sets"), kept = uint_of(*answer, "kept_sets");
  // A dry run counts the elements of the "objects" array, while a real run reports the
  // "removed_objects" number.
  if (dry_run) {
    printf("Dry run: %llu sets would be removed with %zu objects, %llu kept\n",
           static_cast<unsigned long long>(gone), count_of(*answer, "objects"),
           static_cast<unsigned long long>(kept));
    return EXIT_OK;
  }
  printf("Removed %llu sets and %llu objects (%s), %llu kept; %llu orphan objects swept\n",
         static_cast<unsigned long long>(gone),
         static_cast<unsigned long long>(uint_of(*answer, "removed_objects")),
         human_size(uint_of(*answer, "removed_bytes")).c_str(),
         static_cast<unsigned long long>(kept),
         static_cast<unsigned long long>(uint_of(*answer, "orphans")));
  // Any nonzero "failed" count gives EXIT_FAILED, even though the totals above were printed.
  if (uint_of(*answer, "failed")) {
    printf("Some objects could not be removed; a later prune or gc takes them.\n");
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace

// The table is a function-local static, built once on the first call.
const std::vector<Command>& catalog_commands() {
  static const std::vector<Command> table = {
      {"verify", U_VERIFY, cmd_verify},
      {"prune", U_PRUNE, cmd_prune},
  };
  return table;
}

}  // namespace corvanta::cli

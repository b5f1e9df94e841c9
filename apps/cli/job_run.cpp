/*
 * Creates a job from a definition a command built, starts it, follows it to the end and prints a
 * per-machine table of the run. run_job makes two agent calls in order: job.create yields the job
 * id, and job.run with that id yields the run id. It then either reports the started run and
 * returns, or hands the job id to watch_job and passes the last status read to print_summary (or
 * prints it as JSON). print_summary takes rows from the status's result history, adds the machines
 * of the progress list that have no history row, then prints the alerts and a totals line.
 */
#include "apps/cli/job_run.h"

#include "apps/cli/job_commands.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace corvanta::cli {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// The status "state" value that run_job counts as a completed run; any other value gives exit code
// 1 even when watching itself returned 0.
constexpr int STATE_COMPLETED = 7;

// Turns a history row's backup_type code into the TYPE column; a code outside the three gives "-".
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
  // Zeroed so fields that strptime leaves unset stay 0; timegm reads both as UTC, which cancels
  // out in the difference. Example: times 10:00:00 and 10:00:42 of the same day give 42, shown by
  // duration_text as 0:42.
  struct tm a = {}, b = {};
  const char* FORMAT = "%Y-%m-%d %H:%M:%S";
  const char* ea = strptime(from.c_str(), FORMAT, &a);
  const char* eb = strptime(to.c_str(), FORMAT, &b);
  // A failed parse or text left over after the format both count as not a time, so the TIME column
  // then shows "-".
  if (!ea || *ea || !eb || *eb) return -1;
  return static_cast<int64_t>(timegm(&b) - timegm(&a));
}

// When object_get does not set v, the result is 0.
int64_t int_of(const Object& o, const char* key) {
  int64_t v = 0;
  json_spirit::object_get(o, key, v);
  return v;
}

}  // namespace

void print_summary(const Object& s, const Summary_Style& style) {
  printf("\n%-32s %-12s %-10s %10s %10s %9s\n", "MACHINE", "TYPE", "RESULT", "SIZE", "STORED",
         "TIME");
  // Holds the vm_id of every history row, so the progress pass below prints only machines that
  // left no history.
  std::set<std::string> shown;
  std::vector<std::string> failures;
  size_t ok = 0, failed = 0;
  // Without a "result" object the history table has no rows and only progress rows follow.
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
      // Only failures that carry a non-empty error text get a line under the table.
      if (!succeed && !str_of(*h, "error").empty())
        failures.push_back(name + ": " + str_of(*h, "error"));
      printf(
          "%-32s %-12s %-10s %10s %10s %9s\n", name.c_str(),
          json_spirit::object_get_value(*h, "backup_type")
              ? backup_type_text(int_of(*h, "backup_type")).c_str()
              : style.default_type,
          succeed ? "ok" : "FAILED", human_size(size).c_str(), human_size(stored).c_str(),
          duration_text(seconds_between(str_of(*h, "start_time"), str_of(*h, "end_time"))).c_str());
    }
  if (const Array* progress = json_spirit::object_get_array(s, "progress"))
    for (const Object* m : objects(*progress)) {
      // A progress machine whose uuid matches no history vm_id, such as a skipped one, is counted
      // as not done and shows its state_name as RESULT.
      if (shown.count(str_of(*m, "uuid"))) continue;
      ++failed;
      printf("%-32s %-12s %-10s %10s %10s %9s\n", str_of(*m, "name").c_str(), "-",
             str_of(*m, "state_name").c_str(), "-", "-", "-");
    }
  // Printed only when neither pass printed a row.
  if (shown.empty() && failed == 0) printf("(no machines)\n");
  for (const std::string& f : failures) printf("  %s\n", f.c_str());
  if (const Array* alerts = json_spirit::object_get_array(s, "alerts")) {
    bool header = false;
    for (const Object* a : objects(*alerts)) {
      // Info-level alerts are left out; the "Alerts:" header is printed once, before the first
      // alert kept.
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
  // The message goes in parentheses only when it says more than "completed" or "canceled"; the
  // "not" count includes progress-only machines.
  printf("Job %s %s%s: %zu machine%s %s, %zu not; %s read, %s stored\n", str_of(s, "name").c_str(),
         str_of(s, "state_name").c_str(),
         message.empty() || message == "completed" || message == "canceled"
             ? ""
             : (" (" + message + ")").c_str(),
         ok, ok == 1 ? "" : "s", style.done, failed, human_size(size).c_str(),
         human_size(stored).c_str());
}

int run_job(const Options& o, const Value& definition, const std::string& name,
            const std::string& intro, bool detach, const Summary_Style& style) {
  Value result;
  const Object* answer = nullptr;
  std::string job_id, run_id, error;
  // error is set by whichever step fails first, and refuse turns it into the exit code.
  if (!agent_call(o, "job.create", definition, result, error) ||
      !answer_object(result, "job.create", answer, error) ||
      !answer_member(*answer, "job.create", "id", job_id, error))
    return refuse(error);
  // A job.run failure leaves the job created, so the message names it.
  if (!agent_call(o, "job.run", Value(Object{{"id", Value(job_id)}}), result, error) ||
      !answer_object(result, "job.run", answer, error) ||
      !answer_member(*answer, "job.run", "run_id", run_id, error))
    return refuse("job " + name + " was created but did not start: " + error);
  // Detached: prints the job.run answer with --json, or how to follow the run, and returns 0
  // without watching.
  if (detach) {
    if (o.json)
      print_json(result);
    else
      printf("Started job %s (run %s); follow it with: corvanta job show %s --watch\n",
             name.c_str(), run_id.c_str(), name.c_str());
    return EXIT_OK;
  }
  if (!o.json) {
    printf("%s\n", intro.c_str());
    // Flushed so the intro appears before the watch starts printing or sleeping.
    fflush(stdout);
  }
  Watch_Style watch;
  // With --json the watch prints nothing, so the single JSON value printed below is the final
  // status.
  watch.quiet = o.json;
  watch.offer_cancel = true;
  Value status;
  bool ended = false;
  int rc = watch_job(o, job_id, watch, status, ended);
  // Watching stopped before the run ended: no summary, exit 1 even though watch_job returns 0
  // then.
  if (!ended) return EXIT_FAILED;
  if (o.json)
    print_json(status);
  else
    print_summary(status.get_obj(), style);
  // Exit 0 needs both watch_job's 0 and a final state equal to STATE_COMPLETED.
  return rc == EXIT_OK && int_of(status.get_obj(), "state") == STATE_COMPLETED ? EXIT_OK
                                                                               : EXIT_FAILED;
}

}  // namespace corvanta::cli

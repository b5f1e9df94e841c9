/*
 * Implements the job commands of the command line and a job watcher. Each cmd_ handler checks its
 * arguments, makes one agent call (job.list, job.create, job.run, job.status, job.cancel or
 * job.remove), and prints either the raw JSON with --json or a formatted summary; job_commands
 * puts them in the command table. watch_job polls job.status about every half second under an
 * Interrupt_Guard and prints only what changed since the previous status. It stops when the job is
 * no longer running or the user interrupts. The signal handler and the loop share the file-wide
 * g_interrupted flag, which each guard clears on construction.
 */
#include "apps/cli/job_commands.h"

#include "json/lookup.h"
#include "json/read_write.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace corvanta::cli {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// The state watch_job counts as a successful end; any other final state of a run yields
// EXIT_FAILED.
constexpr int STATE_COMPLETED = 7;

// Written by the signal handler and read and cleared by the watch loop; volatile sig_atomic_t is
// the type a handler may store to.
volatile sig_atomic_t g_interrupted = 0;

// Only sets the flag; every reaction happens in watch_job's loop.
void on_interrupt(int) {
  g_interrupted = 1;
}

// Zero when the member is missing or unreadable; uint_of and bool_of follow the same rule, with
// false for bool.
int64_t int_of(const Object& o, const char* key) {
  int64_t v = 0;
  json_spirit::object_get(o, key, v);
  return v;
}

uint64_t uint_of(const Object& o, const char* key) {
  uint64_t v = 0;
  json_spirit::object_get(o, key, v);
  return v;
}

bool bool_of(const Object& o, const char* key) {
  bool v = false;
  json_spirit::object_get(o, key, v);
  return v;
}

// Local time of day that prefixes each watch line; 16 bytes holds "HH:MM:SS".
std::string clock_text() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Unknown codes print as numbers: type 1 with subtype 23 gives "backup disks", type 9 with subtype
// 4 gives "type 9 4".
std::string kind_text(const Object& job) {
  int64_t type = int_of(job, "type"), sub = int_of(job, "subtype");
  static const std::map<int64_t, const char*> subtypes = {
      {1, "full"}, {2, "incremental"}, {3, "cumulative"}, {23, "disks"}, {24, "machines"}};
  std::string t = type == 1 ? "backup" : type == 2 ? "restore" : "type " + std::to_string(type);
  auto it = subtypes.find(sub);
  return t + " " + (it != subtypes.end() ? it->second : std::to_string(sub));
}

// Thresholds: 3 or below (negatives included) is info, 4 or 5 warning, anything higher error.
std::string level_text(int64_t level) {
  if (level <= 3) return "info";
  if (level <= 5) return "warning";
  return "error";
}

namespace {

// "512 B of 1.0 KiB (50%)"; "-" before the total is known.
std::string done_text(const Object& m) {
  // With no total yet, the processed bytes alone are shown, or "-" when there are none. Overshoot
  // is capped at 100%, and 512 of 1024 gives 512*100/1024 = 50.
  uint64_t total = uint_of(m, "total_bytes"), done = uint_of(m, "processed_bytes");
  if (total == 0) return done ? human_size(done) : "-";
  return human_size(done) + " of " + human_size(total) + " (" +
         std::to_string(done >= total ? 100 : done * 100 / total) + "%)";
}

}  // namespace

// Hours appear only from 3600 s up: 59 gives "0:59" and 3725 gives "1:02:05" (3725/3600 = 1, 62 %
// 60 = 2, 3725 % 60 = 5).
std::string duration_text(int64_t seconds) {
  if (seconds < 0) return "-";
  char buf[32];
  if (seconds >= 3600)
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
             static_cast<long long>(seconds % 60));
  return buf;
}

// The rate is done divided by elapsed, truncated to whole bytes per second. The time left is the
// remaining bytes at that rate, shown only while running. 100 MiB in 10 s with 150 MiB total gives
// 10 MiB/s and 0:05 left. rate > 0 guards the division, e.g. 5 bytes in 10 s truncates to 0.
std::string rate_text(uint64_t done, uint64_t total, double elapsed, bool running) {
  if (elapsed <= 0 || done == 0) return "";
  uint64_t rate = static_cast<uint64_t>(static_cast<double>(done) / elapsed);
  std::string text = human_size(rate) + "/s";
  if (running && total > done && rate > 0)
    text += ", " + duration_text(static_cast<int64_t>((total - done) / rate)) + " left";
  return text;
}

namespace {

// "12.0 MiB/s, 0:42 left, disks 1/2": the rate since the machine started
// (to its end once it ended), the time left at that rate while it runs.
std::string pace_text(const Object& m) {
  // elapsed runs to end_time once the machine ended, so the rate freezes. A machine with no start
  // time shows only its disk count.
  std::string disks = "disks " + std::to_string(int_of(m, "processed_virtual_disk_count")) + "/" +
                      std::to_string(int_of(m, "virtual_disk_count"));
  int64_t start = int_of(m, "start_time"), end = int_of(m, "end_time");
  uint64_t total = uint_of(m, "total_bytes"), done = uint_of(m, "processed_bytes");
  int64_t elapsed = (end > 0 ? end : static_cast<int64_t>(time(nullptr))) - start;
  if (start <= 0) return disks;
  std::string rate = rate_text(done, total, static_cast<double>(elapsed), end <= 0);
  return rate.empty() ? disks : rate + ", " + disks;
}

// The uuid is added in parentheses only when it differs from a non-empty name; with no name the
// uuid alone is shown.
std::string machine_name(const Object& m) {
  std::string name = str_of(m, "name"), uuid = str_of(m, "uuid");
  if (name.empty()) return uuid;
  return uuid.empty() || uuid == name ? name : name + " (" + uuid + ")";
}

// The messages "completed" and "canceled" are dropped as adding nothing to the state name; any
// other message follows it after a colon.
std::string outcome_text(const Object& s) {
  std::string state = str_of(s, "state_name"), message = str_of(s, "message");
  return message.empty() || message == "completed" || message == "canceled"
             ? state
             : state + ": " + message;
}

}  // namespace

// Sections appear only when their data is present. The run lines need a run_id, size needs either
// byte count, and Machines, Alerts and Result need non-empty members.
void print_status(const Object& s) {
  printf("Job %s\n", str_of(s, "name").c_str());
  printf("  %-9s %s\n", "id", str_of(s, "id").c_str());
  printf("  %-9s %s\n", "kind", kind_text(s).c_str());
  printf("  %-9s %s%s\n", "state", outcome_text(s).c_str(),
         bool_of(s, "running") ? " (running)" : "");
  if (!str_of(s, "run_id").empty()) {
    printf("  %-9s %s\n", "run", str_of(s, "run_id").c_str());
    printf("  %-9s %s\n", "started", time_text(int_of(s, "start_time")).c_str());
    printf("  %-9s %s\n", "ended", time_text(int_of(s, "end_time")).c_str());
  }
  if (uint_of(s, "size") || uint_of(s, "set_storage_size"))
    printf("  %-9s %s read, %s stored\n", "size", human_size(uint_of(s, "size")).c_str(),
           human_size(uint_of(s, "set_storage_size")).c_str());
  if (const Array* machines = json_spirit::object_get_array(s, "progress")) {
    if (!machines->empty()) {
      printf("Machines (%zu):\n", machines->size());
      printf("  %-32s %-10s %-28s %s\n", "NAME", "STATE", "DONE", "DISKS");
      for (const Object* m : objects(*machines)) {
        std::string disks = std::to_string(int_of(*m, "processed_virtual_disk_count")) + "/" +
                            std::to_string(int_of(*m, "virtual_disk_count"));
        printf("  %-32s %-10s %-28s %s\n", machine_name(*m).c_str(),
               str_of(*m, "state_name").c_str(), done_text(*m).c_str(), disks.c_str());
      }
    }
  }
  if (const Array* alerts = json_spirit::object_get_array(s, "alerts")) {
    if (!alerts->empty()) {
      printf("Alerts (%zu), %s:\n", alerts->size(), str_of(s, "alerts_to").c_str());
      for (const Object* a : objects(*alerts)) {
        // params prints as compact JSON, or "[]" when absent.
        const Value* params = json_spirit::object_get_value(*a, "params");
        printf("  %s %-7s code %-6lld %s [%s]\n", time_text(int_of(*a, "time")).c_str(),
               level_text(int_of(*a, "level")).c_str(), static_cast<long long>(int_of(*a, "code")),
               params ? json_spirit::write(*params).c_str() : "[]", str_of(*a, "delivery").c_str());
      }
    }
  }
  const Object* result = json_spirit::object_get_object(s, "result");
  if (result && !result->empty()) {
    // Trailing newlines are stripped first, so indenting after each newline does not leave a
    // dangling indented empty line.
    std::string text = json_spirit::write_formatted(Value(*result));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string indented = "  ";
    for (char c : text) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    printf("Result:\n%s\n", indented.c_str());
  }
}

namespace {

// Succeeds only if the call works and the result is an object; status points into result, which
// must outlive its use.
bool get_status(const Options& o, const std::string& job, Value& result, const Object*& status,
                std::string& error) {
  return agent_call(o, "job.status", Value(Object{{"id", Value(job)}}), result, error) &&
         answer_object(result, "job.status", status, error);
}

// Prints what changed since the last look, a line per change.
void print_changes(const Object& now, const Object* before) {
  // The status line is printed on the first look, on a changed outcome, or on a new run_id.
  std::string name = str_of(now, "name");
  if (!before || outcome_text(*before) != outcome_text(now) ||
      str_of(*before, "run_id") != str_of(now, "run_id"))
    printf("%s  %s: %s\n", clock_text().c_str(), name.c_str(), outcome_text(now).c_str());
  // Previous machines are keyed by uuid with their state-and-progress text. A machine is skipped
  // only when that text is unchanged; a new uuid always prints.
  std::map<std::string, std::string> seen;
  if (before)
    if (const Array* old = json_spirit::object_get_array(*before, "progress"))
      for (const Object* m : objects(*old))
        seen[str_of(*m, "uuid")] = str_of(*m, "state_name") + " " + done_text(*m);
  if (const Array* machines = json_spirit::object_get_array(now, "progress"))
    for (const Object* m : objects(*machines)) {
      std::string line = str_of(*m, "state_name") + " " + done_text(*m);
      auto it = seen.find(str_of(*m, "uuid"));
      if (it != seen.end() && it->second == line) continue;
      printf("%s  %s: %s  %s  %s\n", clock_text().c_str(), machine_name(*m).c_str(),
             str_of(*m, "state_name").c_str(), done_text(*m).c_str(), pace_text(*m).c_str());
    }
  if (const Array* alerts = json_spirit::object_get_array(now, "alerts")) {
    const Array* old = before ? json_spirit::object_get_array(*before, "alerts") : nullptr;
    // Alerts are treated as appended. In the same run only indices past the old count are new,
    // e.g. 3 old and 5 now prints indices 3 and 4. A different run_id starts again from the first
    // alert.
    size_t from = old && str_of(*before, "run_id") == str_of(now, "run_id") ? old->size() : 0;
    for (size_t i = from; i < alerts->size(); ++i) {
      if ((*alerts)[i].type() != json_spirit::obj_type) continue;
      const Object& a = (*alerts)[i].get_obj();
      const Value* params = json_spirit::object_get_value(a, "params");
      printf("%s  alert: %s code %lld %s\n", clock_text().c_str(),
             level_text(int_of(a, "level")).c_str(), static_cast<long long>(int_of(a, "code")),
             params ? json_spirit::write(*params).c_str() : "[]");
    }
  }
  // Flushed each round so piped output shows progress as it happens.
  fflush(stdout);
}

// Asks on the terminal whether to cancel the job; false when standard input
// is not a terminal (a script) or for any answer but yes (also when a second
// Ctrl-C cuts the question).
bool ask_cancel() {
  return confirm_on_terminal("\nCancel the job?");
}

}  // namespace

// Clears any earlier interrupt, then installs on_interrupt for SIGINT and SIGTERM, keeping the
// previous actions for the destructor.
Interrupt_Guard::Interrupt_Guard() {
  g_interrupted = 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;  // no SA_RESTART: a sleep ends at once
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
}

// Puts both previous actions back whichever way watch_job returns.
Interrupt_Guard::~Interrupt_Guard() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
}

bool Interrupt_Guard::interrupted() const {
  return g_interrupted != 0;
}

int watch_job(const Options& o, const std::string& job, const Watch_Style& style,
              Value& final_status, bool& ended) {
  // The guard lives for the whole loop, so Ctrl-C reaches the flag instead of ending the process.
  Interrupt_Guard guard;
  ended = false;
  Value last_value;
  const Object* last = nullptr;
  std::string error;
  bool asked = false;
  for (;;) {
    Value result;
    const Object* status = nullptr;
    // An interrupt takes precedence over a failed status call. In that case status may be null,
    // and the job argument stands for the name.
    if (!get_status(o, job, result, status, error) && !g_interrupted) return refuse(error);
    if (g_interrupted) {
      std::string name = status ? str_of(*status, "name") : job;
      // Cancel is offered at most once per watch. On yes the flag is cleared and polling continues
      // so the watcher sees the job end; a no, a script, or a later interrupt stops watching
      // instead.
      if (style.offer_cancel && !asked && ask_cancel()) {
        asked = true;
        g_interrupted = 0;
        Value answer;
        if (agent_call(o, "job.cancel", Value(Object{{"id", Value(name)}}), answer, error))
          fprintf(stderr, "Cancelling job %s; watching until it ends\n", name.c_str());
        else
          fprintf(stderr, "corvanta: %s\n", error.c_str());
        continue;
      }
      fprintf(stderr, "\nStopped watching; the job goes on (see: corvanta job show %s)\n",
              name.c_str());
      // If the last poll succeeded, its status is returned even though ended stays false.
      if (status) final_status = result;
      return EXIT_OK;
    }
    bool running = bool_of(*status, "running");
    if (!style.quiet) {
      if (o.json) {
        // In JSON mode a whole status line is printed only when it differs from the previous one.
        if (!last || Value(*last) != Value(*status)) {
          printf("%s\n", json_spirit::write(result).c_str());
          fflush(stdout);
        }
      } else {
        print_changes(*status, last);
      }
    }
    // The status is copied into last_value so last stays valid after result is replaced on the
    // next round.
    last_value = result;
    last = &last_value.get_obj();
    if (!running) {
      final_status = result;
      ended = true;
      // A job that never ran (no run_id) counts as success; otherwise only STATE_COMPLETED does.
      bool never = str_of(*status, "run_id").empty();
      return never || int_of(*status, "state") == STATE_COMPLETED ? EXIT_OK : EXIT_FAILED;
    }
    // Five 100 ms steps instead of one half-second sleep, so an interrupt is noticed within about
    // 100 ms.
    for (int i = 0; i < 5 && !g_interrupted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

// Follows the job and, when the run ends, prints its whole status.
int watch(const Options& o, const std::string& job) {
  Value final_status;
  bool ended = false;
  int rc = watch_job(o, job, Watch_Style(), final_status, ended);
  // The full status is printed only after the run ended and in text mode; in JSON mode each status
  // was already printed.
  if (ended && !o.json) {
    printf("\n");
    print_status(final_status.get_obj());
  }
  return rc;
}

// One JOB argument and the flags allowed; false after printing the usage.
bool one_job(std::vector<std::string>& args, const char* usage, bool allow_watch, bool& watch_flag,
             int& rc) {
  // --watch is taken out only where allowed, so for cancel and rm it is reported as an unknown
  // option.
  watch_flag = allow_watch && take_flag(args, "--watch");
  std::string extra = leftover_option(args);
  if (!extra.empty()) return rc = usage_error("unknown option " + extra, usage), false;
  if (args.size() != 1) return rc = usage_error("give one job (its name or id)", usage), false;
  return true;
}

const char* U_JOBS = "jobs";

// A "*" after the state marks a running job; LAST RUN is the start time, "-" when there is none.
int cmd_jobs(const Options& o, std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("jobs takes no arguments", U_JOBS);
  Value result;
  const Array* list = nullptr;
  std::string error;
  if (!agent_list(o, "job.list", "jobs", result, list, error)) return refuse(error);
  if (o.json) {
    print_json(result);
    return EXIT_OK;
  }
  if (list->empty()) {
    printf("No jobs. Create one with: corvanta job create FILE\n");
    return EXIT_OK;
  }
  printf("%-24s %-20s %-12s %-19s %s\n", "NAME", "KIND", "STATE", "LAST RUN", "ID");
  for (const Object* j : objects(*list)) {
    std::string state = str_of(*j, "state_name");
    if (bool_of(*j, "running")) state += "*";
    printf("%-24s %-20s %-12s %-19s %s\n", str_of(*j, "name").c_str(), kind_text(*j).c_str(),
           state.c_str(), time_text(int_of(*j, "start_time")).c_str(), str_of(*j, "id").c_str());
  }
  return EXIT_OK;
}

const char* U_CREATE = "job create FILE|-";

// The definition is read whole, from standard input for "-", and must parse within the depth limit
// into an object. The agent's answer must be an object with an id.
int cmd_job_create(const Options& o, std::vector<std::string>& args) {
  std::string extra = leftover_option(args);
  if (!extra.empty()) return usage_error("unknown option " + extra, U_CREATE);
  if (args.size() != 1)
    return usage_error("give the file of the job definition (JSON; - for standard input)",
                       U_CREATE);
  std::string text;
  if (args[0] == "-") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else {
    std::ifstream in(args[0]);
    // errno still holds the reason the open failed.
    if (!in) return fail("cannot read '" + args[0] + "': " + strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  Value definition;
  std::string error;
  if (!json_spirit::read(text, definition, &error, json_spirit::MAX_INPUT_DEPTH) ||
      definition.type() != json_spirit::obj_type)
    return fail("'" + args[0] + "' must hold a job definition (a JSON object)" +
                (error.empty() ? "" : ": " + error));
  Value result;
  const Object* created = nullptr;
  std::string id;
  if (!agent_call(o, "job.create", definition, result, error) ||
      !answer_object(result, "job.create", created, error) ||
      !answer_member(*created, "job.create", "id", id, error))
    return refuse(error);
  if (o.json)
    print_json(result);
  else
    printf("Created job %s (%s)\n", str_of(*created, "name").c_str(), id.c_str());
  return EXIT_OK;
}

const char* U_RUN = "job run JOB [--watch]";

// The run is started before any watching, so --watch follows the job by the name or id the user
// gave.
int cmd_job_run(const Options& o, std::vector<std::string>& args) {
  bool watching = false;
  int rc = 0;
  if (!one_job(args, U_RUN, true, watching, rc)) return rc;
  Value result;
  const Object* started = nullptr;
  std::string error, run_id;
  if (!agent_call(o, "job.run", Value(Object{{"id", Value(args[0])}}), result, error) ||
      !answer_object(result, "job.run", started, error) ||
      !answer_member(*started, "job.run", "run_id", run_id, error))
    return refuse(error);
  if (!watching) {
    if (o.json)
      print_json(result);
    else
      printf("Started job %s (run %s); follow it with: corvanta job show %s --watch\n",
             str_of(*started, "name").c_str(), run_id.c_str(), args[0].c_str());
    return EXIT_OK;
  }
  return watch(o, args[0]);
}

const char* U_SHOW = "job show JOB [--watch]";

// With --watch the single status fetch is skipped and watching starts at once.
int cmd_job_show(const Options& o, std::vector<std::string>& args) {
  bool watching = false;
  int rc = 0;
  if (!one_job(args, U_SHOW, true, watching, rc)) return rc;
  if (watching) return watch(o, args[0]);
  Value result;
  const Object* status = nullptr;
  std::string error;
  if (!get_status(o, args[0], result, status, error)) return refuse(error);
  if (o.json)
    print_json(result);
  else
    print_status(*status);
  return EXIT_OK;
}

const char* U_CANCEL = "job cancel JOB";

int cmd_job_cancel(const Options& o, std::vector<std::string>& args) {
  bool watching = false;
  int rc = 0;
  if (!one_job(args, U_CANCEL, false, watching, rc)) return rc;
  Value result;
  const Object* answer = nullptr;
  std::string error, run_id;
  // The answer must carry a run_id; it is shown in the confirmation.
  if (!agent_call(o, "job.cancel", Value(Object{{"id", Value(args[0])}}), result, error) ||
      !answer_object(result, "job.cancel", answer, error) ||
      !answer_member(*answer, "job.cancel", "run_id", run_id, error))
    return refuse(error);
  if (o.json)
    print_json(result);
  else
    printf("Cancelling job %s (run %s); running machines stop shortly\n",
           str_of(*answer, "name").c_str(), run_id.c_str());
  return EXIT_OK;
}

const char* U_RM = "job rm JOB";

int cmd_job_rm(const Options& o, std::vector<std::string>& args) {
  bool watching = false;
  int rc = 0;
  if (!one_job(args, U_RM, false, watching, rc)) return rc;
  Value result;
  const Object* answer = nullptr;
  std::string error, name;
  // The name printed comes from the agent's answer, so removing by id still shows the job's name.
  if (!agent_call(o, "job.remove", Value(Object{{"id", Value(args[0])}}), result, error) ||
      !answer_object(result, "job.remove", answer, error) ||
      !answer_member(*answer, "job.remove", "name", name, error))
    return refuse(error);
  if (o.json)
    print_json(result);
  else
    printf("Removed job %s\n", name.c_str());
  return EXIT_OK;
}

}  // namespace

// Built once on first call and returned by reference; each entry pairs a command name with its
// usage line and handler.
const std::vector<Command>& job_commands() {
  static const std::vector<Command> table = {
      {"jobs", U_JOBS, cmd_jobs},
      {"job create", U_CREATE, cmd_job_create},
      {"job run", U_RUN, cmd_job_run},
      {"job show", U_SHOW, cmd_job_show},
      {"job cancel", U_CANCEL, cmd_job_cancel},
      {"job rm", U_RM, cmd_job_rm},
  };
  return table;
}

}  // namespace corvanta::cli

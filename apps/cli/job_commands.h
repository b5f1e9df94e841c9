// The command line's job commands: jobs, job create, job run, job show (with
// --watch: live per-machine progress until the run ends; Ctrl-C stops
// watching, the job goes on), job cancel, job rm; and the watching and
// printing of a job's status that other commands share. Single-threaded.
#pragma once

#include "apps/cli/cli.h"

#include <signal.h>

#include <vector>

namespace corvanta::cli {

const std::vector<Command>& job_commands();

// How watch_job shows a run while it lasts.
struct Watch_Style {
  bool quiet = false;         // print nothing until the end (the caller shows the outcome)
  bool offer_cancel = false;  // Ctrl-C on a terminal asks whether to cancel the job
};

// Follows the job until its run ends or the user stops watching (Ctrl-C;
// with offer_cancel and a terminal, the user may cancel the job instead and
// watching goes on until the run ends). Unless quiet, prints each change
// (state, a machine's progress with rate, time left and disks, a new alert),
// or each new status as a JSON line with --json. final receives the last
// status read and ended whether the run was seen to end. The exit code: 0
// when the run ended COMPLETED, the job never ran or watching was stopped; 1
// otherwise (also when the status cannot be read).
int watch_job(const Options& o, const std::string& job, const Watch_Style& style,
              json_spirit::Value& final_status, bool& ended);

// The whole status of job.status in plain words.
void print_status(const json_spirit::Object& status);

// "backup full", "restore machines", ...
std::string kind_text(const json_spirit::Object& job);
// While it lives, SIGINT and SIGTERM (Ctrl-C) only set a flag (a sleep
// ends at once); the handlers are put back on every way out.
class Interrupt_Guard {
 public:
  Interrupt_Guard();
  ~Interrupt_Guard();
  Interrupt_Guard(const Interrupt_Guard&) = delete;
  Interrupt_Guard& operator=(const Interrupt_Guard&) = delete;
  bool interrupted() const;

 private:
  struct sigaction old_int_, old_term_;
};

// info, warning or error, for an alert's level.
std::string level_text(int64_t level);
// "0:42", "1:02:03"; "-" for a negative (unknown) time
std::string duration_text(int64_t seconds);
// "12.0 MiB/s, 0:42 left": done bytes over elapsed seconds and, while
// running and short of total, the time left at that rate; "" before there
// is a rate.
std::string rate_text(uint64_t done, uint64_t total, double elapsed, bool running);

}  // namespace corvanta::cli

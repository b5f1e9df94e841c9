// Running a job that a command built from its flags (backup, restore): the
// job is created and run, then watched with live per-machine progress until
// the run ends (Ctrl-C on a terminal offers to cancel it), and a summary of
// its machines is printed (the final status as JSON with --json).
// Single-threaded.
#pragma once

#include "apps/cli/cli.h"

#include <string>

namespace corvanta::cli {

struct Summary_Style {
  const char* done;          // what happened to a machine that succeeded: "backed up"
  const char* default_type;  // the TYPE column of a machine whose history has no backup type
};

// Creates the job of definition (named name), runs it and, unless detach,
// watches it (intro printed first) and prints the summary. The exit code:
// 0 when the run ended COMPLETED (or detached), 1 otherwise.
int run_job(const Options& o, const json_spirit::Value& definition, const std::string& name,
            const std::string& intro, bool detach, const Summary_Style& style);

// A row per machine of the result (and per machine of the progress list
// that has none, such as a skipped one), the alerts worth a look, and the
// outcome.
void print_summary(const json_spirit::Object& status, const Summary_Style& style);

}  // namespace corvanta::cli

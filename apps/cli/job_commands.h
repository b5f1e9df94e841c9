// The command line's job commands: jobs, job create, job run, job show (with
// --watch: live per-machine progress until the run ends; Ctrl-C stops
// watching, the job goes on), job cancel, job rm.
#pragma once

#include "apps/cli/cli.h"

#include <vector>

namespace corvanta::cli {

const std::vector<Command>& job_commands();

}  // namespace corvanta::cli

// The command line's "restore PLATFORM SET": restores the machine of a backup
// set (one of "corvanta sets", or the latest or the one at a time of a
// machine) as a new machine, or over an existing machine's disks after the
// user confirmed it; runs the job with live per-machine progress and a
// summary. Single-threaded.
#pragma once

#include "apps/cli/cli.h"

namespace corvanta::cli {

const Command& restore_command();

}  // namespace corvanta::cli

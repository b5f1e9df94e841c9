// The command line's "backup PLATFORM": builds a backup job of the machines
// that the selection flags name (names resolved through the agent's
// inventory), runs it, shows live per-machine progress and a summary of the
// machines when the run ends. Single-threaded.
#pragma once

#include "apps/cli/cli.h"

namespace corvanta::cli {

const Command& backup_command();

}  // namespace corvanta::cli

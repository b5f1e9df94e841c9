// The command line's commands on stored backup sets: "verify" (has the
// storage service read and check a platform's sets and their chains, with
// progress and rate on a terminal and a summary of what is damaged) and
// "prune" (retention rules per machine; --dry-run shows what would go and
// why). Single-threaded.
#pragma once

#include "apps/cli/cli.h"

#include <vector>

namespace corvanta::cli {

const std::vector<Command>& catalog_commands();

}  // namespace corvanta::cli

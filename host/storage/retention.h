// Retention: which backup sets a prune keeps. A pure decision over a list of
// sets, with no I/O; the storage service applies it.
//
// Per machine, a set stays when any rule keeps it:
//   last N     the N newest sets;
//   daily N    the newest set of each of the N newest days that have sets;
//   weekly N   the same per ISO week (a week starts on Monday);
//   monthly N  the same per calendar month.
// Days, weeks and months are those of the start time shifted by utc_offset
// seconds (the service's local time). Every set that a kept set's restore
// chain needs stays too: the sets of its incarnation that started no later
// than it (its full set and the incrementals between). The rest go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvanta {

struct Retention_Rules {
  int last = 0, daily = 0, weekly = 0, monthly = 0;
  // Whether any rule keeps anything (a prune with none would remove all).
  bool any() const { return last > 0 || daily > 0 || weekly > 0 || monthly > 0; }
};

struct Retention_Set {
  std::string uuid;
  std::string incarnation;  // the uuid of the chain's full set; empty or uuid for a full set
  std::string machine;      // sets of one machine share this key
  int64_t start_time = 0;   // seconds since the epoch
};

struct Retention_Decision {
  std::string uuid;
  bool keep = false;
  // Why: "last 2", "daily 2024-05-03", "weekly 2024-W18", "monthly 2024-05",
  // "needed by <uuid>"; "no rule keeps it" for a set that goes.
  std::vector<std::string> reasons;
};

// One decision per set, in the order of sets. Sets with the same start time
// are ordered as given (the later one is the newer).
std::vector<Retention_Decision> decide_retention(const std::vector<Retention_Set>& sets,
                                                 const Retention_Rules& rules,
                                                 int64_t utc_offset = 0);

}  // namespace corvanta

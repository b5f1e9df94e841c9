// Job alerts of the executors: filing one alert id with its arguments, and
// filing the alerts a servant sent back. Safe from any thread (the job keeps
// its alerts under its own lock).
#pragma once

#include "host/framework/job.h"
#include "json/json_spirit.h"
#include "module/common/alert_ids.h"

#include <cstdint>

namespace cnware {

// Files the alert in the job's run with the id's level, code and flags and
// args as a JSON array; the host's answer (false when the run is not open).
bool write_alert(corvanta::Job* job, uint64_t alert_id, const json_spirit::Array& args);

// alerts: [{"error_id": unsigned 64-bit, "params": array}, ...] from a
// servant. Files them in order, skipping elements that are no objects. Stops
// with false (logged) at the first element missing a key or holding one of
// the wrong kind, and at the first alert the job refuses.
bool commit_alerts(corvanta::Job* job, const json_spirit::Array& alerts);

}  // namespace cnware

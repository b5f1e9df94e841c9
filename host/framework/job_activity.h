// Job_Activity: the shared record of one job, a 4096-byte file named after the
// job definition id under the agent's state directory ("act/job/<def id>").
// The job process creates and writes it; servant processes of the job map it
// without creating it and read the state to learn that the job is being
// cancelled. Never locked: each field is a whole aligned value, written at
// once; a reader may see one field change before another.
#pragma once

#include "host/framework/mapped_record.h"

#include <cstdint>
#include <ctime>

namespace corvanta {

// Job states (shared by the job process, servants and the agent's store).
enum Job_State : int32_t {
  JOB_STATE_IDLE = 1,
  JOB_STATE_RUNNING = 3,
  JOB_STATE_PAUSING = 4,
  JOB_STATE_COMPLETING = 6,
  JOB_STATE_COMPLETED = 7,
  JOB_STATE_CANCELING = 8,
  JOB_STATE_CANCELED = 9,
  JOB_STATE_ERROR = 10,
  JOB_STATE_SKIPPED = 17,
  JOB_STATE_ABORTING = 20,
  JOB_STATE_SWITCHING = 23,
};

struct Job_Activity {
  int32_t state;              // a Job_State
  int32_t reserved;           // keeps the 64-bit fields aligned
  int64_t start_time;         // seconds since the epoch of the run's start
  int64_t last_run_time;      // seconds since the epoch of the run's end
  uint8_t uid[16];            // the job definition's uid, raw bytes
  uint8_t id[16];             // this run's id, raw bytes
  uint64_t size;              // source bytes of the run
  uint64_t set_size;          // backup set bytes of the run
  uint64_t set_storage_size;  // bytes stored by the run
};

struct Job_Activity_Path {
  static const char* prefix() { return "act/job"; }
};

// Job process: open(def_id, true, true, 0750); servants: open(def_id, false,
// true, 0750), which fails when the job process has not created the record.
using Job_Activity_Handle = Mapped_Record<Job_Activity, Job_Activity_Path>;

}  // namespace corvanta

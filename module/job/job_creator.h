// The job creator service of the module: backup definitions become jobs that
// run the backup executor, restore definitions jobs that run the restore
// executor, each run on a job thread of its own. Keeps no state.
#pragma once

#include "module/job/backup_executor.h"
#include "module/job/controllable_job_t.h"
#include "module/job/default_job_creator_t.h"
#include "module/job/restore_executor.h"

namespace cnware {

using CNware_Job_Creator = Default_Job_Creator_T<Controllable_Job_T<Backup_Executor>,
                                                 Controllable_Job_T<Restore_Executor>>;

}  // namespace cnware

#include "module/job/restore_executor.h"

#include "host/log.h"

namespace cnware {

bool Restore_Executor::execute_i(const json_spirit::Object* /*options*/) {
  VLOG_ERROR("Restore jobs are not available in this version of the CNware module.\n");
  return false;
}

}  // namespace cnware

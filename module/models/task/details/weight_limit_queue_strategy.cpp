/*
 * Opens or creates the named weight-limit record and stores the given limit.
 */
#include "module/models/task/details/weight_limit_queue_strategy.h"

bool create_weight_limit(const std::string& name, int32_t limit, Weight_Limit_Handle& handle) {
  if (handle.open(name, true, true, 0750) != 0) return false;
  *handle = limit;
  return true;
}

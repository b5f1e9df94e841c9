/*
 * Logs a failed check at emergency level, under the caller's file and line, and returns false for
 * the macro's expression.
 */
#include "module/velo/check.h"

#include "host/log.h"

namespace velo {

bool check_failed(const char* file, int line, const std::string& condition) {
  ::corvanta::log_init();
  ACE_Log_Msg* m = ACE_Log_Msg::instance();
  m->conditional_set(file, line, 0, 0);
  m->log(LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, %s:\n%?\n"), condition.c_str());
  return false;
}

}  // namespace velo

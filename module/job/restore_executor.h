// Restore_Executor: restore job runs. Restores are not built yet: a run
// fails at once and says so, so that a restore definition never looks like
// it did something.
#pragma once

#include "module/job/executor.h"

namespace cnware {

class Restore_Executor : public Executor {
 public:
  explicit Restore_Executor(corvanta::Job* job) : Executor(job) {}
  bool execute_i(const json_spirit::Object* options) override;
};

}  // namespace cnware

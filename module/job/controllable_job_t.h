// Controllable_Job_T<E>: a Default_Job_T whose runs can be stopped, paused,
// resumed, switched and aborted. Each control slot only requests the job
// state (the host's state_i result); the executor observes it at its own
// check points. Any host thread.
#pragma once

#include "module/job/default_job_t.h"

template <typename E>
class Controllable_Job_T : public Default_Job_T<E> {
 public:
  using Default_Job_T<E>::Default_Job_T;
  using Default_Job_T<E>::abort_i;

  int stop_i(const json_spirit::Object*) override {
    return this->state_i(corvanta::JOB_STATE_CANCELING);
  }
  int pause_i(const json_spirit::Object*) override {
    return this->state_i(corvanta::JOB_STATE_PAUSING);
  }
  int resume_i(const json_spirit::Object*) override {
    return this->state_i(corvanta::JOB_STATE_RUNNING);
  }
  int switch_i(const json_spirit::Object*) override {
    return this->state_i(corvanta::JOB_STATE_SWITCHING);
  }
  int abort_i() override { return this->state_i(corvanta::JOB_STATE_ABORTING); }
};

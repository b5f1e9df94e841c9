// Default_Job_Creator_T<B, R>: the job creator service that makes a job of
// type B for a backup definition and of type R for a restore definition (no
// job for another type). Thread-safe: it keeps no state.
#pragma once

#include "host/framework/job.h"

#include <cerrno>
#include <new>

template <typename B, typename R>
class Default_Job_Creator_T : public corvanta::Job_Creator {
 public:
  // Null for another type (errno untouched) or, with errno ENOMEM, when the
  // job cannot be allocated.
  corvanta::Job_Ptr create(const corvanta::Job_Definition& definition) override {
    corvanta::Job* job = nullptr;
    if (definition.type() == corvanta::JOB_DEFINITION_BACKUP)
      job = new (std::nothrow) B(definition);
    else if (definition.type() == corvanta::JOB_DEFINITION_RESTORE)
      job = new (std::nothrow) R(definition);
    else
      return nullptr;
    if (!job) errno = ENOMEM;
    return corvanta::Job_Ptr(job);
  }
};

// YAJL_Parser: base of the module's streaming parsers of job definition
// parts. It is a host YAJL_Handler (fed event by event) whose parse result
// of type R the host takes through result(); when R is a job source or job
// options result, the host's Job_Part_Parser slots hand it over too.
// Used by one thread at a time (as any YAJL_Handler).
#pragma once

#include "host/framework/job.h"
#include "host/framework/yajl_handler.h"

#include <memory>
#include <type_traits>

template <typename R>
class YAJL_Parser : public corvanta::YAJL_Handler, public corvanta::Job_Part_Parser {
 public:
  using result_type = R;
  using result_ptr = std::shared_ptr<R>;

  // The parse result; null when it could not be made.
  virtual result_ptr result() = 0;

  corvanta::Job_Source_Ptr job_source() override {
    if constexpr (std::is_base_of_v<corvanta::Job_Source, R>)
      return result();
    else
      return nullptr;
  }
  corvanta::Job_Options_Ptr job_options() override {
    if constexpr (std::is_base_of_v<corvanta::Job_Options, R>)
      return result();
    else
      return nullptr;
  }
};

// The parse results of a job definition's source and options: the whole
// text as one JSON value (value()), written back out by generate(). The
// source result also keeps the source's top-level id and name (the host's
// Job_Source). Filled by one parser, then read only (any thread).
#pragma once

#include "host/framework/job.h"
#include "json/value.h"

#include <yajl/yajl_gen.h>

namespace cnware {

class Job_Source_Result : public corvanta::Job_Source {
 public:
  // Writes value() at the generator's place.
  yajl_gen_status generate(yajl_gen generator) const override;
  const json_spirit::Value& json() const override { return src_; }
  json_spirit::Value& value() { return src_; }
  const json_spirit::Value& value() const { return src_; }

 private:
  json_spirit::Value src_;
};

class Job_Options_Result : public corvanta::Job_Options {
 public:
  yajl_gen_status generate(yajl_gen generator) const override;
  const json_spirit::Value& json() const override { return src_; }
  json_spirit::Value& value() { return src_; }
  const json_spirit::Value& value() const { return src_; }

 private:
  json_spirit::Value src_;
};

}  // namespace cnware

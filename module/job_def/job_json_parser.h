// The parsers of a job definition's "source" and "options" texts.
//
// Job_JSON_Parser<R> builds the whole text as one JSON value into a new R's
// value() (R: cnware::Job_Source_Result or cnware::Job_Options_Result).
// Job_Source_Parser<R> also sets R's id and name from the top-level "id" and
// "name" strings; those of nested objects do not count. The value reaches R
// only when the whole text parsed. Used by one thread at a time.
#pragma once

#include "host/framework/yajl_handler.h"
#include "module/velo/yajl_parser.h"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

template <typename R>
class Job_JSON_Parser : public YAJL_Parser<R> {
 public:
  using typename YAJL_Parser<R>::result_ptr;

  // Makes the result (errno ENOMEM and no result when it cannot).
  Job_JSON_Parser() {
    R* r = new (std::nothrow) R;
    if (!r) {
      errno = ENOMEM;
      return;
    }
    result_.reset(r);
    parser_.result(result_->value());
  }

  result_ptr result() override { return result_; }

  bool handle_null_i() override { return forward(parser_.handle_null_i()); }
  bool handle_boolean_i(bool v) override { return forward(parser_.handle_boolean_i(v)); }
  bool handle_integer_i(long long v) override { return forward(parser_.handle_integer_i(v)); }
  bool handle_double_i(double v) override { return forward(parser_.handle_double_i(v)); }
  bool handle_number_i(std::string_view t) override { return forward(parser_.handle_number_i(t)); }
  bool handle_string_i(std::string_view t) override { return forward(parser_.handle_string_i(t)); }
  bool handle_start_map_i() override { return forward(parser_.handle_start_map_i()); }
  bool handle_map_key_i(std::string_view k) override {
    return forward(parser_.handle_map_key_i(k));
  }
  bool handle_end_map_i() override { return forward(parser_.handle_end_map_i()); }
  bool handle_start_array_i() override { return forward(parser_.handle_start_array_i()); }
  bool handle_end_array_i() override { return forward(parser_.handle_end_array_i()); }

 protected:
  // An event the value builder refused stops the parse with its reason.
  bool forward(bool ok) { return ok || this->stop(parser_.reason()); }

  result_ptr result_;
  corvanta::JSON_Parser parser_;
};

template <typename R>
class Job_Source_Parser : public Job_JSON_Parser<R> {
 public:
  bool handle_string_i(std::string_view text) override {
    if (this->result_ && this->parser_.levels() == 1) {
      const std::string& key = this->parser_.key();
      if (key == "id")
        this->result_->set_id(std::string(text));
      else if (key == "name")
        this->result_->set_name(std::string(text));
    }
    return Job_JSON_Parser<R>::handle_string_i(text);
  }
};

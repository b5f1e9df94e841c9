/*
 * Writes each parse result's stored JSON value through the host's yajl helper.
 */
#include "module/job/parser.h"

#include "host/framework/yajl_handler.h"

namespace cnware {

yajl_gen_status Job_Source_Result::generate(yajl_gen generator) const {
  return corvanta::yajl_gen_value(generator, src_);
}

yajl_gen_status Job_Options_Result::generate(yajl_gen generator) const {
  return corvanta::yajl_gen_value(generator, src_);
}

}  // namespace cnware

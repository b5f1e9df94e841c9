#include "apps/agent/job_parsers.h"

#include "host/framework/service_loader.h"
#include "host/framework/yajl_handler.h"
#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

namespace corvanta {

using json_spirit::Object;
using json_spirit::Value;

namespace {

using Parser_Creator = Object_Creator_T<YAJL_Handler>;

// Feeds the text of part (the definition's key) to a parser of the service
// and takes its result. False with error for a text the parser refuses or a
// service that makes no parser or no result the host can keep.
bool parse_part(const Object& object, const char* part, const std::string& service,
                Job_Source_Ptr* source, Job_Options_Ptr* options, std::string& error) {
  Parser_Creator* creator = Service_Loader::find_as<Parser_Creator>(service);
  const Value* value = json_spirit::object_get_value(object, part);
  if (!creator || !value) return true;  // the plain value of load() stands
  YAJL_Handler* parser = creator->create();
  if (!parser) {
    error = std::string("'") + part + "': the parser service " + service + " made no parser";
    VLOG_ERROR("%s\n", error.c_str());
    return false;
  }
  std::string why;
  bool ok = feed_yajl_handler(json_spirit::write(*value), *parser, why);
  if (!ok) {
    error = std::string("'") + part + "': " + why;
  } else if (auto* provider = dynamic_cast<Job_Part_Parser*>(parser)) {
    if (source) *source = provider->job_source();
    if (options) *options = provider->job_options();
    ok = source ? static_cast<bool>(*source) : static_cast<bool>(*options);
    if (!ok)
      error = std::string("'") + part + "': the parser service " + service + " gave no result";
  } else {
    // A parser whose result the host cannot take: it checked the text, the
    // plain value stands.
    VLOG_WARNING("The parser of %s gives the host no result; the %s stays plain JSON\n",
                 service.c_str(), part);
  }
  creator->destroy(parser);
  return ok;
}

}  // namespace

std::string job_source_parser_name(int type) {
  if (type == JOB_DEFINITION_BACKUP) return "CNware_Backup_Source_Parser_Creator";
  if (type == JOB_DEFINITION_RESTORE) return "CNware_Restore_Source_Parser_Creator";
  return "";
}

std::string job_options_parser_name(int type) {
  if (type == JOB_DEFINITION_BACKUP) return "CNware_Backup_Options_Parser_Creator";
  if (type == JOB_DEFINITION_RESTORE) return "CNware_Restore_Options_Parser_Creator";
  return "";
}

bool parse_job_parts(const Object& object, Job_Definition& definition, std::string& error) {
  Job_Source_Ptr source;
  Job_Options_Ptr options;
  if (!parse_part(object, "source", job_source_parser_name(definition.type()), &source, nullptr,
                  error) ||
      !parse_part(object, "options", job_options_parser_name(definition.type()), nullptr, &options,
                  error))
    return false;
  if (source) definition.set_source(std::move(source));
  if (options) definition.set_options(std::move(options));
  return true;
}

}  // namespace corvanta

#include "apps/agent/job_parsers.h"

namespace corvanta {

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

bool parse_job_parts(const json_spirit::Object&, Job_Definition&, std::string&) {
  // The streaming parser services take the text once the host's parser
  // family is in; until then the plain values of load() stand.
  return true;
}

}  // namespace corvanta

// The parts of a job definition that the module reads ("source" and
// "options") go through the parser services of the definition's type:
//   backup  "CNware_Backup_Source_Parser_Creator", "CNware_Backup_Options_Parser_Creator"
//   restore "CNware_Restore_Source_Parser_Creator", "CNware_Restore_Options_Parser_Creator"
// Their text is fed to a parser made by the service, event by event, and the
// parser's result replaces the host's plain JSON value in the definition. A
// service that is not loaded leaves the plain value (Job_Definition::load).
// Thread-safe (parser services make one parser per call).
#pragma once

#include "host/framework/job.h"
#include "json/value.h"

#include <string>

namespace corvanta {

// The service names of a definition type's source and options parsers
// (empty for another type).
std::string job_source_parser_name(int type);
std::string job_options_parser_name(int type);

// definition was loaded from object. False with error ("'source': ...")
// when a parser refuses its text.
bool parse_job_parts(const json_spirit::Object& object, Job_Definition& definition,
                     std::string& error);

}  // namespace corvanta

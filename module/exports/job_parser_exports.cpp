// The parser services of backup and restore definitions: both kinds use the
// same parsers; only the names under which the host finds them differ.
#include "host/framework/yajl_handler.h"
#include "module/exports/factory.h"
#include "module/job/parser.h"
#include "module/job_def/job_json_parser.h"
#include "module/velo/object_creator_impl_t.h"

namespace {

using Parser_Creator_Base = corvanta::Object_Creator_T<corvanta::YAJL_Handler>;
using Source_Parser_Creator =
    Object_Creator_Impl_T<Parser_Creator_Base, Job_Source_Parser<cnware::Job_Source_Result>>;
using Options_Parser_Creator =
    Object_Creator_Impl_T<Parser_Creator_Base, Job_JSON_Parser<cnware::Job_Options_Result>>;

}  // namespace

CNWARE_PARSER_FACTORY_DEFINE(CNware_Backup_Source_Parser_Creator, Source_Parser_Creator)
CNWARE_PARSER_FACTORY_DEFINE(CNware_Backup_Options_Parser_Creator, Options_Parser_Creator)
CNWARE_PARSER_FACTORY_DEFINE(CNware_Restore_Source_Parser_Creator, Source_Parser_Creator)
CNWARE_PARSER_FACTORY_DEFINE(CNware_Restore_Options_Parser_Creator, Options_Parser_Creator)

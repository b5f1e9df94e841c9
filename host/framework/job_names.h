// Names of job definition subtypes, and where the compression names are.
//
// A subtype's name is lower case and free of "-" (it is one token of
// "-"-separated snapshot names): "full", "incremental", "cumulative",
// "disk_restore", "vm_restore". job_def_subtype_to_string gives "" for an
// unknown value; job_def_subtype_from_string reads a name (case-insensitive,
// nothing around it) and gives 0 for anything else. The compression method
// of a job's "compression" option is compression_name_to_value of
// host/compression_names.h. Pure functions: thread-safe.
#pragma once

#include "host/compression_names.h"

#include <string>

namespace corvanta {

enum Job_Definition_Subtype {
  JOB_DEFINITION_SUBTYPE_FULL = 1,
  JOB_DEFINITION_SUBTYPE_INCREMENTAL = 2,
  JOB_DEFINITION_SUBTYPE_CUMULATIVE = 3,
  JOB_DEFINITION_SUBTYPE_DISK = 23,  // restore of disks
  JOB_DEFINITION_SUBTYPE_VM = 24     // restore of whole machines
};

const char* job_def_subtype_to_string(int subtype);
Job_Definition_Subtype job_def_subtype_from_string(const std::string& text);

}  // namespace corvanta

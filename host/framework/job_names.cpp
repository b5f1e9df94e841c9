/*
 * Maps job definition subtypes to their lower-case names and back through the one SUBTYPES table,
 * so both directions always agree; each lookup is a linear scan.
 */
#include "host/framework/job_names.h"

#include <strings.h>

#include <cstring>

namespace corvanta {

namespace {
const struct {
  Job_Definition_Subtype subtype;
  const char* name;
} SUBTYPES[] = {{JOB_DEFINITION_SUBTYPE_FULL, "full"},
                {JOB_DEFINITION_SUBTYPE_INCREMENTAL, "incremental"},
                {JOB_DEFINITION_SUBTYPE_CUMULATIVE, "cumulative"},
                {JOB_DEFINITION_SUBTYPE_DISK, "disk_restore"},
                {JOB_DEFINITION_SUBTYPE_VM, "vm_restore"}};
}  // namespace

const char* job_def_subtype_to_string(int subtype) {
  for (auto& s : SUBTYPES)
    if (s.subtype == subtype) return s.name;
  return "";
}

Job_Definition_Subtype job_def_subtype_from_string(const std::string& text) {
  for (auto& s : SUBTYPES)
    if (text.size() == strlen(s.name) && strcasecmp(text.c_str(), s.name) == 0) return s.subtype;
  return static_cast<Job_Definition_Subtype>(0);
}

}  // namespace corvanta

// Subtype names: the numbers of job definitions, names free of "-" (they are
// tokens of "-"-separated snapshot names), and 0 for what is not a subtype.
#include "host/framework/job_names.h"

#include <gtest/gtest.h>

#include <string>

using namespace corvanta;

TEST(Job_Names, SubtypesAndTheirNames) {
  const struct {
    int value;
    const char* name;
  } cases[] = {
      {1, "full"}, {2, "incremental"}, {3, "cumulative"}, {23, "disk_restore"}, {24, "vm_restore"}};
  for (auto& c : cases) {
    EXPECT_STREQ(job_def_subtype_to_string(c.value), c.name);
    EXPECT_EQ(job_def_subtype_from_string(c.name), c.value);
    EXPECT_EQ(std::string(c.name).find('-'), std::string::npos);
  }
  EXPECT_EQ(job_def_subtype_from_string("FULL"), JOB_DEFINITION_SUBTYPE_FULL);
  for (const char* bad : {"", "ful", "full ", "fullx", "disk-restore", "23"})
    EXPECT_EQ(job_def_subtype_from_string(bad), 0) << bad;
  EXPECT_EQ(job_def_subtype_from_string(std::string("full\0x", 6)), 0);
  for (int bad : {0, 4, 22, 25, -1}) EXPECT_STREQ(job_def_subtype_to_string(bad), "") << bad;
}

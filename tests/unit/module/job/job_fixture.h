// A host Job with an open run under a private CORVANTA_ROOT, for tests of the
// job-side helpers that report into a run (progress, alerts).
#pragma once

#include "host/framework/job.h"
#include "json/read_write.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>

class Job_Fixture : public ::testing::Test {
 protected:
  static constexpr const char* DEF_ID = "job-1";

  void SetUp() override {
    json_spirit::Value v;
    ASSERT_TRUE(json_spirit::read(R"({"id": "job-1", "uid": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
      "name": "nightly", "type": 1, "subtype": 1, "source": {"entries": []}, "options": {}})",
                                  v));
    corvanta::Job_Definition d;
    std::string error;
    ASSERT_TRUE(d.load(v.get_obj(), error)) << error;
    job_.reset(new corvanta::Job(d));
    ASSERT_TRUE(job_->begin_run("11111111-2222-4333-8444-555555555555", nullptr));
  }
  void TearDown() override {
    if (job_) job_->complete();
  }

  Test_Root root_;
  corvanta::Job_Ptr job_;
};

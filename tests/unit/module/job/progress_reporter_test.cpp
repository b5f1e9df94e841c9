// Progress reporter: real record files under a private root, written through
// a mapping of their own (as a servant does), reported into a real job run.
#include "module/job/progress_reporter.h"
#include "host/log_capture.h"
#include "tests/unit/module/job/job_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

using cnware::Progress_Reporter;
using cnware::VM_Progress_Info;
using cnware::VM_Progress_Info_Handle;
using json_spirit::Object;

namespace {

class ProgressReporter : public Job_Fixture {
 protected:
  // The record of a machine as its servant opens it: no create, no truncate.
  void open_servant_side(VM_Progress_Info_Handle& h, const std::string& vm) {
    ASSERT_EQ(h.open_record(DEF_ID, vm, O_RDWR | O_CLOEXEC, 0750), 0);
  }
  // The progress the run holds now, by machine uuid.
  Object reported(const std::string& uuid) {
    for (auto& p : job_->run().progress)
      if (p.get_obj().at("uuid").get_str() == uuid) return p.get_obj();
    ADD_FAILURE() << "no progress for " << uuid;
    return Object();
  }
  void expect_untouched(const std::string& uuid) {
    Object p = reported(uuid);
    for (const char* k : {"total_bytes", "processed_bytes", "virtual_disk_count",
                          "processed_virtual_disk_count", "start_time", "end_time", "state"})
      EXPECT_EQ(p.at(k).get_int64(), 0) << uuid << " " << k;
    EXPECT_EQ(p.at("state_name").get_str(), "PENDING");
  }

  void SetUp() override {
    Job_Fixture::SetUp();
    events_.emplace(job_.get());
  }
  std::optional<corvanta::Job_Event_Handler> events_;
};

}  // namespace

TEST_F(ProgressReporter, AddAfterActivateFailsAndAddsNothing) {
  Progress_Reporter r(*events_, job_->activity());
  EXPECT_FALSE(r.add_vm("", "vm"));
  EXPECT_FALSE(r.add_vm("vm-1", ""));
  ASSERT_TRUE(r.add_vm("vm-1", "one"));
  ASSERT_TRUE(r.activate(DEF_ID));
  corvanta::Log_Capture log;
  EXPECT_FALSE(r.add_vm("vm-2", "two"));
  EXPECT_TRUE(log.contains("progress_handles_.empty() is false", LM_EMERGENCY));
  EXPECT_EQ(r.progresses().size(), 1u);
  EXPECT_FALSE(r.activate(DEF_ID));  // once only
  ASSERT_TRUE(r.flush());
  EXPECT_EQ(job_->run().progress.size(), 1u);

  // Activated without machines, it takes none later either.
  Progress_Reporter empty(*events_, job_->activity());
  ASSERT_TRUE(empty.activate(DEF_ID));
  EXPECT_FALSE(empty.add_vm("vm-3", "three"));
  EXPECT_TRUE(empty.progresses().empty());
}

// A stale record of an earlier run is zeroed at activation; a machine whose
// servant never starts reports PENDING and zeros up to the last report.
TEST_F(ProgressReporter, MachineWithoutServantStaysPending) {
  {
    VM_Progress_Info_Handle stale;
    ASSERT_EQ(stale.open_record(DEF_ID, "vm-1", O_RDWR | O_CREAT, 0750), 0);
    *stale =
        VM_Progress_Info{100, 100, 2, 2, 1700000000, 1700000100, VM_Progress_Info::STATE_COMPLETED};
  }
  Progress_Reporter r(*events_, job_->activity());
  ASSERT_TRUE(r.add_vm("vm-1", "one"));
  ASSERT_TRUE(r.activate(DEF_ID));
  struct stat st;
  ASSERT_EQ(stat(root_.file("/var/opt/nexaris/corvanta/agent/act/cnware/job-1/vm-1").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 4096);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.update());
    expect_untouched("vm-1");
  }
  ASSERT_TRUE(r.flush());
  expect_untouched("vm-1");
  EXPECT_EQ(reported("vm-1").at("name").get_str(), "one");
}

// What a servant writes shows up in the next update; a machine's final state
// (FAILED here) keeps its values even when a retried task writes again.
TEST_F(ProgressReporter, ReportsServantWritesAndKeepsFinalState) {
  Progress_Reporter r(*events_, job_->activity());
  ASSERT_TRUE(r.add_vm("vm-1", "one"));
  ASSERT_TRUE(r.add_vm("vm-2", "two"));
  ASSERT_TRUE(r.activate(DEF_ID));
  VM_Progress_Info_Handle servant;
  open_servant_side(servant, "vm-1");
  *servant = VM_Progress_Info{4096, 1024, 2, 1, 1700000000, 0, VM_Progress_Info::STATE_RUNNING};
  ASSERT_TRUE(r.update());
  Object p = reported("vm-1");
  EXPECT_EQ(p.at("total_bytes").get_uint64(), 4096u);
  EXPECT_EQ(p.at("processed_bytes").get_uint64(), 1024u);
  EXPECT_EQ(p.at("virtual_disk_count").get_int(), 2);
  EXPECT_EQ(p.at("processed_virtual_disk_count").get_int(), 1);
  EXPECT_EQ(p.at("start_time").get_int64(), 1700000000);
  EXPECT_EQ(p.at("state_name").get_str(), "RUNNING");
  expect_untouched("vm-2");

  servant->processed_bytes = 2048;
  servant->end_time = 1700000050;
  servant->state = VM_Progress_Info::STATE_FAILED;
  ASSERT_TRUE(r.update());
  // The task is retried: its servant writes RUNNING and new figures.
  *servant = VM_Progress_Info{4096, 10, 2, 0, 1700000060, 0, VM_Progress_Info::STATE_RUNNING};
  ASSERT_TRUE(r.update());
  ASSERT_TRUE(r.flush());
  p = reported("vm-1");
  EXPECT_EQ(p.at("state_name").get_str(), "FAILED");
  EXPECT_EQ(p.at("processed_bytes").get_uint64(), 2048u);
  EXPECT_EQ(p.at("start_time").get_int64(), 1700000000);
  EXPECT_EQ(p.at("end_time").get_int64(), 1700000050);
  // The order of the report is the order the machines were added.
  EXPECT_EQ(job_->run().progress[0].get_obj().at("uuid").get_str(), "vm-1");
}

TEST_F(ProgressReporter, FailedActivationNamesTheFirstMachine) {
  // A file where the job's directory should be: no record can be made.
  ASSERT_TRUE(root_.write("/var/opt/nexaris/corvanta/agent/act/cnware/job-1", "x"));
  Progress_Reporter r(*events_, job_->activity());
  ASSERT_TRUE(r.add_vm("vm-a", "a"));
  ASSERT_TRUE(r.add_vm("vm-b", "b"));
  corvanta::Log_Capture log;
  EXPECT_FALSE(r.activate(DEF_ID));
  EXPECT_TRUE(
      log.contains("Failed to activate reporter, job_def_id: job-1, VM uuid: vm-a.\n", LM_ERROR));
  EXPECT_FALSE(log.contains("vm-b"));
}

TEST_F(ProgressReporter, ReportAfterTheRunEndedFails) {
  Progress_Reporter r(*events_, job_->activity());
  ASSERT_TRUE(r.add_vm("vm-1", "one"));
  ASSERT_TRUE(r.activate(DEF_ID));
  job_->complete();
  EXPECT_FALSE(r.flush());
}

// The agent's job store: what a remove takes with it, how many runs a job
// keeps, and runs an agent left behind.
#include "apps/agent/job_store.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace corvanta;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Builds a run whose id, start time, message and result all come from n, so a later read can be
// matched to the n that made it. For example, n = 3 gives id "run-3", start_time 1003, message
// "m3" and result {"n": 3}.
Job_Run run_of(int n, int state) {
  Job_Run r;
  r.id = "run-" + std::to_string(n);
  r.state = state;
  r.start_time = 1000 + n;
  r.message = "m" + std::to_string(n);
  r.result.set("n", n);
  return r;
}

}  // namespace

TEST(JobStore, KeepsTheLatestRunsAndRemovesAJobWithAllItHas) {
  test_support::Temp_Root root("job-store");
  Job_Store store;
  std::string error;
  ASSERT_TRUE(store.open(root.file("jobs.db"), error)) << error;
  struct stat st;
  ASSERT_EQ(stat(root.file("jobs.db").c_str(), &st), 0);
  // The database file is expected to be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(store.add_job(Job_Row{"a", "alpha", "{}", 1}, error), Job_Store::ADDED);
  ASSERT_EQ(store.add_job(Job_Row{"b", "beta", "{}", 1}, error), Job_Store::ADDED);
  // A taken id and a taken name are refused with different results, and the id is checked on the
  // second call even though its name is new.
  EXPECT_EQ(store.add_job(Job_Row{"a", "other", "{}", 1}, error), Job_Store::ID_TAKEN);
  EXPECT_EQ(store.add_job(Job_Row{"c", "alpha", "{}", 1}, error), Job_Store::NAME_TAKEN);

  // Five runs more than the store keeps, so runs 1 to 5 must be dropped. Each run gets one alert
  // keyed by its run id, marked "local".
  const int runs = Job_Store::RUNS_KEPT + 5;
  for (int n = 1; n <= runs; ++n) {
    ASSERT_TRUE(store.save_run("a", run_of(n, JOB_STATE_COMPLETED)));
    ASSERT_TRUE(store.add_alert("run-" + std::to_string(n), Object{{"code", Value(n)}}, "local"));
  }
  ASSERT_TRUE(store.save_run("b", run_of(100, JOB_STATE_COMPLETED)));
  // Only this alert is marked "pending", so pending_alerts below must find exactly one.
  ASSERT_TRUE(store.add_alert("run-100", Object{{"code", Value(100)}}, "pending"));
  // A saved run is replaced in place, not added.
  Job_Run last = run_of(runs, JOB_STATE_ERROR);
  // The run id already exists, so the saved run takes the old one's place. Its state and result
  // must be the new ones, and the number of kept runs stays the same.
  ASSERT_TRUE(store.save_run("a", last));
  Job_Run got;
  ASSERT_TRUE(store.last_run("a", got));
  EXPECT_EQ(got.id, last.id);
  EXPECT_EQ(got.state, JOB_STATE_ERROR);
  EXPECT_EQ(got.result.at("n").get_int(), runs);
  // The oldest runs went with their alerts; the kept ones have theirs.
  EXPECT_TRUE(store.alerts("run-5").empty());
  EXPECT_EQ(store.alerts("run-6").size(), 1u);
  EXPECT_EQ(store.pending_alerts(10).size(), 1u);

  // A second remove of the same id finds nothing and returns false.
  EXPECT_TRUE(store.remove_job("a"));
  EXPECT_FALSE(store.remove_job("a"));
  Job_Row row;
  EXPECT_FALSE(store.find_job("alpha", row));
  EXPECT_FALSE(store.last_run("a", got));
  // Removing job a also takes the alerts of its kept runs, not just the job row.
  EXPECT_TRUE(store.alerts("run-" + std::to_string(runs)).empty());
  ASSERT_TRUE(store.find_job("beta", row));
  EXPECT_EQ(row.id, "b");
  EXPECT_TRUE(store.last_run("b", got));
}

TEST(JobStore, RunsLeftActiveEndAsInterruptedOnce) {
  test_support::Temp_Root root("job-store");
  std::string error;
  {
    Job_Store store;
    ASSERT_TRUE(store.open(root.file("jobs.db"), error)) << error;
    int n = 0;
    // n goes 0, 1, 2, giving j0 running, j1 canceling and j2 completed.
    for (int state : {JOB_STATE_RUNNING, JOB_STATE_CANCELING, JOB_STATE_COMPLETED}) {
      std::string job = "j" + std::to_string(n);
      ASSERT_EQ(store.add_job(Job_Row{job, job, "{}", 1}, error), Job_Store::ADDED);
      ASSERT_TRUE(store.save_run(job, run_of(n++, state)));
    }
  }
  Job_Store store;
  ASSERT_TRUE(store.open(root.file("jobs.db"), error)) << error;
  // Only the runs left running or canceling are ended, and their job ids come back in this order.
  EXPECT_EQ(store.end_interrupted_runs("interrupted"), (std::vector<std::string>{"j0", "j1"}));
  Job_Run r;
  for (const char* job : {"j0", "j1"}) {
    ASSERT_TRUE(store.last_run(job, r));
    EXPECT_EQ(r.state, JOB_STATE_ERROR) << job;
    EXPECT_EQ(r.message, "interrupted");
    EXPECT_GT(r.end_time, 0);
  }
  ASSERT_TRUE(store.last_run("j2", r));
  EXPECT_EQ(r.state, JOB_STATE_COMPLETED);
  // A second call finds nothing still active, so each interrupted run is ended once only.
  EXPECT_TRUE(store.end_interrupted_runs("again").empty());
}

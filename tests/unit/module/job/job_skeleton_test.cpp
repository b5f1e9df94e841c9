// The job skeleton on the host's real Job and activity record: a run on its
// detached job thread, the outcome execute() reports in each case (actions,
// precondition, cancel and pause), the control slots and the executor
// operations of the other slots.
#include "host/framework/job.h"
#include "host/log_capture.h"
#include "json/lookup.h"
#include "json/read_write.h"
#include "module/job/controllable_job_t.h"
#include "module/job/default_job_creator_t.h"
#include "module/job/default_job_t.h"
#include "module/job/job_executor_t.h"
#include "module/job/parser.h"
#include "module/job_def/job_json_parser.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ace/Thread.h>
#include <ace/Thread_Manager.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace corvanta;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// The run id that opened() passes to begin_run for every job.
const char* RUN = "11111111-2222-4333-8444-555555555555";
// The uid in every definition(). The first test compares the activity record's uid with it after a
// run.
const char* UID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

Value json(const std::string& text) {
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v;
}

// The executor operations called, in order (any thread).
std::mutex g_calls_mutex;
// Shared by the test thread and job threads, hence the mutex. JobSkeleton::SetUp clears it, and
// tests call SetUp again to start a fresh count between steps.
std::vector<std::string> g_calls;
void record(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls.push_back(call);
}
// Returns a copy, so callers inspect it without holding the lock while job threads keep recording.
std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  return g_calls;
}

using Executor_Base =
    Job_Executor_T<cnware::Job_Source_Result, cnware::Job_Options_Result, Job_Event_Handler>;

// Does what the definition's options say: "fail" (execute_i fails),
// "cancel"/"pause" (asks for that state first), "inactive", "wait_cancel"
// (works until its thread is cancelled). Tells its thread and options in
// the run's result.
class Test_Executor : public Executor_Base {
 public:
  explicit Test_Executor(Job* job) : Executor_Base(job) {}

  // With "inactive" set the run must end as SKIPPED without reaching execute_i.
  bool is_active(const Object*) override { return !flag("inactive"); }
  // Records the call first, so calls() shows that the run reached the executor.
  bool execute_i(const Object* options) override {
    record("execute_i");
    pthread_attr_t attr;
    int detach = -1;
    // pthread_getattr_np is a glibc extension. If it fails, detach stays -1 and "detached" reports
    // false.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getdetachstate(&attr, &detach);
      pthread_attr_destroy(&attr);
    }
    // The id is checked against the job's stored thread id, and job_thread must be true, because
    // this runs on the job's own thread.
    job_->set_result("thread", Object{{"job_thread", Value(job_->is_job_thread())},
                                      {"detached", Value(detach == PTHREAD_CREATE_DETACHED)},
                                      {"id", Value(static_cast<uint64_t>(ACE_Thread::self()))}});
    // Null when the run was given no options; the first test expects this for both nullptr and an
    // empty object.
    job_->set_result("options", options ? Value(*options) : Value());
    job_->set_result("source", Value(src_->id()));
    // The requested state decides the outcome even when "fail" also makes this return false: the
    // outcome table expects CANCELED or IDLE, not ERROR, for those cases.
    if (flag("cancel")) job_->state_i(JOB_STATE_CANCELING);
    if (flag("pause")) job_->state_i(JOB_STATE_PAUSING);
    // Polls for thread cancellation every 10 ms, for at most 10 s. It returns false either way, so
    // the outcome comes from the cancel and not from the return value.
    if (flag("wait_cancel")) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool canceled = false;
      while (!(canceled = ACE_Thread_Manager::instance()->testcancel(ACE_Thread::self())) &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      job_->set_result("thread_canceled", Value(canceled));
      return false;
    }
    return !flag("fail");
  }
  // The comma operator records the call and then returns true.
  bool remove() override { return record("remove"), true; }
  bool remove_ondemand() override { return record("remove_ondemand"), true; }
  bool update(const Job_Definition& d) override { return record("update " + d.id()), true; }
  // Returns false for an inactive definition, which setup_ondemand_i must turn into -1.
  bool setup_ondemand() override { return record("setup_ondemand"), !flag("inactive"); }
  // The 100 ms sleep delays the record until after rollback_i has returned, so the test can see
  // that the call does not wait for the rollback.
  bool rollback() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return record("rollback"), true;
  }

 private:
  // A flag is on only when the parsed options are an object that holds the key as true. Without
  // parsed options, or with a non-object value, it stays false.
  bool flag(const char* key) const {
    bool on = false;
    if (opts_ && opts_->value().type() == json_spirit::obj_type)
      json_spirit::object_get(opts_->value().get_obj(), key, on);
    return on;
  }
};

template <typename J>
class Exposed : public J {
 public:
  using J::J;
  // Exposes the job's protected thread id so tests can compare it with what the executor saw.
  ACE_thread_t thread_id() const { return this->thr_id_; }
};
using Test_Job = Exposed<Controllable_Job_T<Test_Executor>>;
using Plain_Job = Exposed<Default_Job_T<Test_Executor>>;

// The states the host is told, in order.
struct Recorder : Job_Listener {
  std::mutex mutex;
  std::vector<int> states;
  // Only notifications that carry the STATE bit are kept. The state is read before the lock is
  // taken, so only the vector is guarded.
  void job_changed(Job& job, unsigned what) override {
    if (!(what & Job_Listener::STATE)) return;
    int s = job.run().state;
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back(s);
  }
  void job_completed(Job&) override {}
  // Reports whether the state was seen at any point, in any order.
  bool saw(int state) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

// A backup definition (more: further keys as JSON members) whose source and
// options went through the module's parsers, as the agent gives it.
Job_Definition definition(const std::string& options, const std::string& more = "",
                          bool parsed = true) {
  // The JSON is built by concatenation, so options must be valid JSON text and a non-empty more
  // must begin with a comma.
  Value v = json(R"({"id": "job-1", "uid": ")" + std::string(UID) +
                 R"(", "name": "nightly", "type": 1, "subtype": 1,
                     "source": {"id": "src-1", "name": "S"}, "options": )" +
                 options + more + "}");
  Job_Definition d;
  std::string error;
  EXPECT_TRUE(d.load(v.get_obj(), error)) << error;
  // parsed=false leaves the source and options unset, which gives the unparsed-source case below.
  if (!parsed) return d;
  Job_Source_Parser<cnware::Job_Source_Result> source;
  Job_JSON_Parser<cnware::Job_Options_Result> opts;
  // The source is written back to text from the loaded definition and fed through the source
  // parser. The options text is fed as given.
  EXPECT_TRUE(feed_yajl_handler(json_spirit::write(v.get_obj().at("source")), source, error));
  EXPECT_TRUE(feed_yajl_handler(options, opts, error));
  EXPECT_TRUE(d.set_source(source.result()));
  EXPECT_TRUE(d.set_options(opts.result()));
  return d;
}

// Creates the job (a controllable Test_Job by default) and opens its run, with the recorder as
// listener when one is given.
template <typename J = Test_Job>
boost::intrusive_ptr<J> opened(const Job_Definition& d, Recorder* rec = nullptr) {
  boost::intrusive_ptr<J> job(new J(d));
  EXPECT_TRUE(job->begin_run(RUN, rec));
  return job;
}

// start must return 0, and the run must finish within 20 s. The run record is then read after
// completion.
Job_Run run_to_end(Job& job, const Object* options = nullptr) {
  EXPECT_EQ(job.start(options), 0);
  EXPECT_TRUE(job.wait_completed(std::chrono::seconds(20)));
  return job.run();
}

class JobSkeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    g_calls.clear();
  }
  // A path under the private test root; the touch actions create these files so a test can tell
  // which actions ran.
  std::string marker(const char* name) const { return root_.path() + "/" + name; }
  bool exists(const char* name) const { return std::filesystem::exists(marker(name)); }
  Test_Root root_;
};

}  // namespace

TEST_F(JobSkeleton, ARunExecutesOnADetachedJobThreadAndCompletes) {
  auto job = opened(definition("{}"));
  // Corrupts the stored uid. The final check shows that the run writes the definition's uid back
  // into the activity record.
  job->activity()->uid[0] ^= 0xff;  // run_i stores the definition's uid again
  Object options{{"mode", Value("now")}};
  Job_Run r = run_to_end(*job, &options);
  EXPECT_EQ(r.state, JOB_STATE_COMPLETED) << r.message;
  EXPECT_TRUE(r.completed);
  const Object& thread = r.result.at("thread").get_obj();
  EXPECT_TRUE(thread.at("job_thread").get_bool());
  EXPECT_TRUE(thread.at("detached").get_bool());
  EXPECT_EQ(thread.at("id").get_uint64(), static_cast<uint64_t>(job->thread_id()));
  // The job thread is not the test thread, and is_job_thread() is false when asked from the test
  // thread.
  EXPECT_NE(job->thread_id(), ACE_Thread::self());
  EXPECT_FALSE(job->is_job_thread());
  EXPECT_EQ(r.result.at("options"), Value(options));
  EXPECT_EQ(r.result.at("source"), Value("src-1"));
  EXPECT_EQ(uuid_from_bytes(job->activity()->uid), UID);

  // No options, or empty ones, reach the executor as none.
  Object empty;
  // Both nullptr and a pointer to an empty object must reach the executor as no options.
  for (const Object* given : std::vector<const Object*>{nullptr, &empty}) {
    auto again = opened(definition("{}"));
    EXPECT_TRUE(run_to_end(*again, given).result.at("options").is_null());
  }
}

TEST_F(JobSkeleton, OutcomeFollowsActionsAndTheJobState) {
  // Actions are shell commands. bad_pre exits with 3. bad_post touches the marker before exiting
  // with 4, so the marker exists even though the action failed.
  std::string pre = ", \"pre_action\": \"touch " + marker("pre") + "\"";
  std::string post = ", \"post_action\": \"touch " + marker("post") + "\"";
  std::string always = ", \"run_post_action_always\": true";
  std::string bad_pre = ", \"pre_action\": \"exit 3\"";
  std::string bad_post = ", \"post_action\": \"touch " + marker("post") + "; exit 4\"";
  struct Case {
    const char* name;
    std::string options, more;
    int state, code;
    bool executed, post_ran;
  } cases[] = {
      {"success", "{}", pre + post, JOB_STATE_COMPLETED, 0, true, true},
      {"failure", R"({"fail": true})", post, JOB_STATE_ERROR, -1, true, false},
      {"failure, post always", R"({"fail": true})", post + always, JOB_STATE_ERROR, -1, true, true},
      {"canceled", R"({"fail": true, "cancel": true})", post, JOB_STATE_CANCELED, 0, true, false},
      {"canceled, post always", R"({"fail": true, "cancel": true})", post + always,
       JOB_STATE_CANCELED, 0, true, true},
      {"paused", R"({"fail": true, "pause": true})", "", JOB_STATE_IDLE, 0, true, false},
      {"pre-action fails", "{}", bad_pre + post + always, JOB_STATE_ERROR, -1, false, true},
      {"pre-action failure ignored", "{}", bad_pre + ", \"ignore_pre_action_failure\": true",
       JOB_STATE_COMPLETED, 0, true, false},
      {"post-action fails", "{}", bad_post, JOB_STATE_ERROR, -1, true, true},
      {"post-action failure ignored", "{}", bad_post + ", \"ignore_post_action_failure\": true",
       JOB_STATE_COMPLETED, 0, true, true},
      {"inactive", R"({"inactive": true})", pre + post, JOB_STATE_SKIPPED, 0, false, false},
  };
  // The post marker is removed and calls are cleared before each case, so no result carries over
  // from the previous case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker("post"));
    SetUp();
    auto job = opened(definition(c.options, c.more));
    Job_Run r = run_to_end(*job);
    EXPECT_EQ(r.state, c.state) << r.message;
    EXPECT_EQ(r.code, c.code) << r.message;
    // Only execute_i records during a run, so the count is 1 when the executor ran and 0 when it
    // was skipped.
    EXPECT_EQ(calls().size(), c.executed ? 1u : 0u);
    EXPECT_EQ(exists("post"), c.post_ran);
    // A skipped run still updates last_run_time.
    if (c.state == JOB_STATE_SKIPPED) {
      EXPECT_GT(job->activity()->last_run_time, 0);
    }
  }
}

TEST_F(JobSkeleton, AFalsePreconditionLeavesTheJobIdleWithoutStartOrFailure) {
  Recorder rec;
  auto job = opened(definition("{}", ", \"precondition\": \"false\""), &rec);
  // Set to a time long past, so the check below shows that a false precondition still refreshes
  // start_time.
  job->activity()->start_time = 1000;  // a start from long ago
  int64_t before = time(nullptr);
  Job_Run r = run_to_end(*job);
  EXPECT_EQ(r.state, JOB_STATE_IDLE);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(calls().empty());
  // The refreshed start_time equals last_run_time, and the run's start and end times are the same
  // instant, since nothing executed.
  EXPECT_GE(job->activity()->start_time, before);
  EXPECT_EQ(job->activity()->start_time, job->activity()->last_run_time);
  EXPECT_EQ(r.start_time, r.end_time);
  EXPECT_FALSE(rec.saw(JOB_STATE_RUNNING));
  EXPECT_FALSE(rec.saw(JOB_STATE_ERROR));
  EXPECT_TRUE(rec.saw(JOB_STATE_IDLE));
}

TEST_F(JobSkeleton, AnUnparsedSourceFailsTheRunWithTheCheckMessage) {
  Log_Capture log;
  // The definition has no parsed source or options. The run must fail before the executor, with
  // the check messages logged at emergency level.
  auto job = opened(definition("{}", "", false));
  Job_Run r = run_to_end(*job);
  EXPECT_EQ(r.state, JOB_STATE_ERROR);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log.contains("Unexpected error in ", LM_EMERGENCY));
  EXPECT_TRUE(log.contains("src_ is NULL", LM_EMERGENCY));
}

// A controllable job moves to the requested state. abort_i() without arguments asks for ABORTING,
// while abort_i with an options pointer asks for CANCELING, even on a plain job. The plain job
// refuses stop, pause and resume with -1 and keeps its state.
TEST_F(JobSkeleton, ControlOperationsRequestTheirStates) {
  struct Case {
    const char* name;
    bool controllable;
    std::function<int(Job&)> op;
    int from, rc, state;
  } cases[] = {
      {"stop", true, [](Job& j) { return j.stop_i(nullptr); }, JOB_STATE_RUNNING, 0,
       JOB_STATE_CANCELING},
      {"pause", true, [](Job& j) { return j.pause_i(nullptr); }, JOB_STATE_RUNNING, 0,
       JOB_STATE_PAUSING},
      {"resume", true, [](Job& j) { return j.resume_i(nullptr); }, JOB_STATE_PAUSING, 0,
       JOB_STATE_RUNNING},
      {"switch", true, [](Job& j) { return j.switch_i(nullptr); }, JOB_STATE_RUNNING, 0,
       JOB_STATE_SWITCHING},
      {"abort", true, [](Job& j) { return j.abort_i(); }, JOB_STATE_RUNNING, 0, JOB_STATE_ABORTING},
      {"abort with options", true, [](Job& j) { return j.abort_i(static_cast<Object*>(nullptr)); },
       JOB_STATE_RUNNING, 0, JOB_STATE_CANCELING},
      {"plain stop", false, [](Job& j) { return j.stop_i(nullptr); }, JOB_STATE_RUNNING, -1,
       JOB_STATE_RUNNING},
      {"plain resume", false, [](Job& j) { return j.resume_i(nullptr); }, JOB_STATE_PAUSING, -1,
       JOB_STATE_PAUSING},
      {"plain pause", false, [](Job& j) { return j.pause_i(nullptr); }, JOB_STATE_RUNNING, -1,
       JOB_STATE_RUNNING},
      {"plain abort with options", false,
       [](Job& j) { return j.abort_i(static_cast<Object*>(nullptr)); }, JOB_STATE_RUNNING, 0,
       JOB_STATE_CANCELING},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job_Ptr job = c.controllable ? Job_Ptr(opened<Test_Job>(definition("{}")))
                                 : Job_Ptr(opened<Plain_Job>(definition("{}")));
    // Puts the job into the starting state directly; no run is started.
    ASSERT_EQ(job->state(c.from), 0);
    EXPECT_EQ(c.op(*job), c.rc);
    EXPECT_EQ(job->state(), c.state);
  }
}

TEST_F(JobSkeleton, AbortCancelsTheJobThread) {
  // A plain job refuses stop, so cancelling must fall through to abort, which cancels the job
  // thread.
  auto job = opened<Plain_Job>(definition(R"({"wait_cancel": true})"));
  ASSERT_EQ(job->start(nullptr), 0);
  // The host's cancel: the plain job refuses stop, so abort follows.
  while (calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(job->cancel(), 0);
  ASSERT_TRUE(job->wait_completed(std::chrono::seconds(20)));
  Job_Run r = job->run();
  // The executor saw the thread cancellation itself, and the run ends CANCELED rather than ERROR.
  EXPECT_TRUE(r.result.at("thread_canceled").get_bool());
  EXPECT_EQ(r.state, JOB_STATE_CANCELED);
}

TEST_F(JobSkeleton, OtherSlotsRunTheirExecutorOperations) {
  // Two schedules have type 7 and one has type 1. The removal below calls remove_ondemand once per
  // type-7 schedule and then remove once, giving three calls in that order.
  auto job = opened(
      definition("{}", R"(, "schedules": [{"type": 7}, {"type": 1}, {"type": 7, "at": "x"}])"));
  EXPECT_EQ(job->remove_i(0, nullptr), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"remove_ondemand", "remove_ondemand", "remove"}));
  // Clears the recorded calls so that only update and setup_ondemand are counted next.
  SetUp();
  EXPECT_EQ(job->update_i(definition("{}")), 0);
  EXPECT_EQ(job->setup_ondemand_i(), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"update job-1", "setup_ondemand"}));
  auto inactive = opened(definition(R"({"inactive": true})"));
  // The inactive definition makes setup_ondemand return false, which the slot reports as -1.
  EXPECT_EQ(inactive->setup_ondemand_i(), -1);

  // Rollback returns once its thread started, before the rollback ended.
  SetUp();
  EXPECT_EQ(job->rollback_i(), 0);
  // Polls for up to 10 s, since the rollback thread records only after its 100 ms sleep.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls(), std::vector<std::string>{"rollback"});
}

TEST_F(JobSkeleton, TheCreatorMakesTheJobClassOfTheDefinitionType) {
  // A type 1, subtype 1 definition gets the first class, Test_Job. A type 2, subtype 24 definition
  // gets the second, Plain_Job.
  Default_Job_Creator_T<Test_Job, Plain_Job> creator;
  Job_Ptr backup = creator.create(definition("{}"));
  EXPECT_TRUE(dynamic_cast<Test_Job*>(backup.get()));
  Job_Definition restore;
  std::string error;
  ASSERT_TRUE(restore.load(json(R"({"id": "r", "uid": ")" + std::string(UID) +
                                R"(", "name": "r", "type": 2, "subtype": 24, "source": {},
                                "options": {}})")
                               .get_obj(),
                           error))
      << error;
  Job_Ptr other = creator.create(restore);
  EXPECT_TRUE(dynamic_cast<Plain_Job*>(other.get()));
  EXPECT_FALSE(dynamic_cast<Test_Job*>(other.get()));
}

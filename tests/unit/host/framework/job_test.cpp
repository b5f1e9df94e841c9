// Jobs on the host: definitions checked key by key, a run's states and
// outcomes as the job and the host see them, the listener's view, the state
// event, alerts, and a job's lifetime across its thread.
#include "host/framework/job.h"
#include "json/read_write.h"
#include "tests/unit/host/framework/test_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace corvanta;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// UID equals the "uid" in definition_object(), and RUN is the run id passed to begin_run. Both are
// read back from the activity record.
const char* UID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const char* RUN = "11111111-2222-4333-8444-555555555555";

// A valid definition that each test copies and changes one key at a time.
Object definition_object() {
  Value v;
  EXPECT_TRUE(json_spirit::read(R"({"id": "job-1", "uid": "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
    "name": "nightly", "type": 1, "subtype": 2, "source": {"id": "s", "name": "src", "entries": []},
    "options": {"channels": 4}})",
                                v));
  return v.get_obj();
}

// A failed load only records a test failure; the Job_Definition is returned either way.
Job_Definition definition() {
  Job_Definition d;
  std::string error;
  EXPECT_TRUE(d.load(definition_object(), error)) << error;
  return d;
}

// Records what the listener is told, and what the run looked like then.
struct Recorder : Job_Listener {
  // mutex guards the fields below, since the listener is called from the job's thread and from
  // reporting threads at once.
  std::mutex mutex;
  std::vector<unsigned> changes;
  std::vector<int> states;
  int completed = 0;
  Job_Run last;
  std::atomic<bool> slow_completion{false};
  void job_changed(Job& job, unsigned what) override {
    // The run is copied before the lock is taken, so the recorder's mutex is not held across the
    // call into the job.
    Job_Run r = job.run();
    std::lock_guard<std::mutex> lock(mutex);
    changes.push_back(what);
    states.push_back(r.state);
  }
  void job_completed(Job& job) override {
    // With slow_completion set, the listener takes 200 ms. This lets a test check that
    // wait_completed returns only after job_completed has finished.
    if (slow_completion) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(mutex);
    ++completed;
    last = job.run();
  }
};

// Returns a job with a run already begun for RUN, reporting to recorder. Each test ends it with
// complete().
Job_Ptr opened_job(Recorder* recorder) {
  Job_Ptr job(new Job(definition()));
  EXPECT_TRUE(job->begin_run(RUN, recorder));
  return job;
}

}  // namespace

TEST(JobDefinition, LoadsEveryKeyWithItsDefaults) {
  Job_Definition d = definition();
  EXPECT_EQ(d.id(), "job-1");
  EXPECT_EQ(d.uid(), UID);
  EXPECT_EQ(d.type(), JOB_DEFINITION_BACKUP);
  EXPECT_EQ(d.subtype(), 2);
  // Keys absent from definition_object take their defaults: no retries, a retry_interval of 60 and
  // a max_seconds_retry of 600.
  EXPECT_EQ(d.retry_count(), 0);
  EXPECT_EQ(d.retry_interval(), 60);
  EXPECT_EQ(d.max_seconds_retry(), 600);
  EXPECT_TRUE(d.host_id().empty());
  // The host keeps source and options as their JSON, with the source's id and name.
  ASSERT_TRUE(d.source() && d.options());
  EXPECT_EQ(d.source()->id(), "s");
  EXPECT_EQ(d.source()->name(), "src");
  EXPECT_EQ(d.options()->json(), Value(Object{{"channels", Value(4)}}));

  // A second load of the same object with optional keys added shows each key reaching its
  // accessor. It also shows that load can be called again on a loaded definition.
  Object o = definition_object();
  o.set("retry_count", 3);
  o.set("rate_limits", Object{{"bytes_per_second", Value(1000)}});
  o.set("target", Object{{"id", Value("pool")}, {"device_id", Value("dev")}});
  o.set("schedules", Array{Value(Object{{"type", Value(TYPE_ONDEMAND)}})});
  o.set("backup_protection_password", "cipher");
  o.set("run_post_action_always", true);
  std::string error;
  ASSERT_TRUE(d.load(o, error)) << error;
  EXPECT_EQ(d.retry_count(), 3);
  EXPECT_EQ(d.rate_limits().bytes_per_second, 1000u);
  EXPECT_EQ(d.target().id, "pool");
  EXPECT_EQ(d.target().device_id, "dev");
  EXPECT_EQ(d.schedules().size(), 1u);
  EXPECT_EQ(d.backup_protection_password().view(), "cipher");
  EXPECT_TRUE(d.run_post_action_always());
}

TEST(JobDefinition, RefusesEachBadKeyByName) {
  struct Case {
    const char* key;     // replaced (or removed when value is empty)
    const char* value;   // JSON text
    const char* naming;  // the error names this
  } cases[] = {
      {"id", "", "'id' is required"},
      {"id", "\"../x\"", "'id' must be"},
      {"id", "\".hidden\"", "'id' must be"},
      {"id", "7", "'id' must be a string"},
      {"uid", "\"not-a-uuid\"", "'uid' must be a uuid"},
      {"name", "\"\"", "'name' must be"},
      {"name", "\"a\\nb\"", "'name' must be"},
      {"type", "3", "'type' must be a whole number from 1 to 2"},
      {"type", "\"1\"", "'type' must be a whole number"},
      {"type", "", "'type' is required"},
      {"subtype", "24", "'subtype' of a backup"},
      {"subtype", "1.5", "'subtype' must be a whole number"},
      {"retry_count", "-1", "'retry_count' must be a whole number from 0 to 100"},
      {"retry_count", "101", "'retry_count'"},
      {"retry_interval", "18446744073709551615", "'retry_interval'"},
      {"server_side_dedup", "1", "'server_side_dedup' must be true or false"},
      {"rate_limits", "{\"bytes_per_second\": -5}", "'rate_limits.bytes_per_second'"},
      {"rate_limits", "{\"bps\": 5}", "unknown key 'rate_limits.bps'"},
      {"target", "[]", "'target' must be an object"},
      {"target", "{\"id\": 5}", "'target.id' must be a string"},
      {"schedules", "[{\"type\": \"x\"}]", "'schedules[0].type'"},
      {"schedules", "{}", "'schedules' must be an array"},
      {"source", "", "'source' is required"},
      {"source", "[1]", "'source' must be an object"},
      {"options", "\"x\"", "'options' must be an object"},
      {"pre_action", "\"a\\u0000b\"", "'pre_action' must not hold a NUL"},
      {"retry_cout", "3", "unknown key 'retry_cout'"},
  };
  // Each case starts from a valid object and changes only its own key, so the error must come from
  // that key.
  for (auto& c : cases) {
    Object o = definition_object();
    if (*c.value) {
      Value v;
      ASSERT_TRUE(json_spirit::read(c.value, v)) << c.value;
      o.set(c.key, v);
    } else {
      o.erase(c.key);
    }
    // d already holds a good load, which lets the test check that a refused load leaves it
    // unchanged.
    Job_Definition d = definition();
    std::string error;
    EXPECT_FALSE(d.load(o, error)) << c.key << " = " << c.value;
    EXPECT_NE(error.find(c.naming), std::string::npos) << c.key << ": " << error;
    EXPECT_EQ(d.id(), "job-1") << "a refused load leaves the definition as it was";
  }
  // A restore takes only the restore subtypes.
  Object o = definition_object();
  // Type 2 with subtype 1, a backup subtype, is refused. Subtype 24 is then accepted for the same
  // type.
  o.set("type", 2);
  o.set("subtype", 1);
  std::string error;
  Job_Definition d;
  EXPECT_FALSE(d.load(o, error));
  EXPECT_NE(error.find("'subtype' of a restore"), std::string::npos) << error;
  o.set("subtype", 24);
  EXPECT_TRUE(d.load(o, error)) << error;
}

TEST(JobIdentity, UuidsRoundTripAndJobIdsNameFilesSafely) {
  uint8_t b[16];
  // Upper-case hex is accepted, and converting back gives lower case, equal to UID.
  ASSERT_TRUE(uuid_to_bytes("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", b));
  EXPECT_EQ(b[0], 0x0f);
  EXPECT_EQ(b[15], 0xf9);
  EXPECT_EQ(uuid_from_bytes(b), UID);
  for (const char* bad :
       {"", "0f1e2d3c4b5a49788695a4b3c2d1e0f9xxxx", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg",
        "0f1e2d3c-4b5a-4978-8695_a4b3c2d1e0f9"})
    EXPECT_FALSE(uuid_to_bytes(bad, b)) << bad;
  std::string u = make_job_uuid();
  ASSERT_TRUE(uuid_to_bytes(u, b));
  // The high nibble of byte 6 is the UUID version, so make_job_uuid must give version 4 ids.
  EXPECT_EQ(b[6] >> 4, 4);
  EXPECT_NE(make_job_uuid(), u);
  for (const char* ok : {"a", "job-1.v2_x"}) EXPECT_TRUE(job_id_ok(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a b", "é"}) EXPECT_FALSE(job_id_ok(bad)) << bad;
  // The ids above pass, so a length limit lies somewhere between 10 and 64 characters.
  EXPECT_FALSE(job_id_ok(std::string(65, 'a')));
}

TEST(JobRun, BeginRunMakesTheSharedRecordThatServantsOpen) {
  Test_Root root;
  Recorder rec;
  Job_Ptr job = opened_job(&rec);
  ASSERT_NE(job->activity(), nullptr);
  EXPECT_EQ(job->activity()->state, JOB_STATE_RUNNING);
  EXPECT_GT(job->activity()->start_time, 0);
  EXPECT_EQ(uuid_from_bytes(job->activity()->uid), UID);
  EXPECT_EQ(uuid_from_bytes(job->activity()->id), RUN);
  // The activity record is a file named by the definition id under root's directory, made with
  // mode 0640.
  std::string path = root.path() + "/var/opt/nexaris/corvanta/agent/act/job/job-1";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A servant maps it without creating it and sees the job's state changes.
  Job_Activity_Handle servant;
  // The servant's handle opens the same record without creating it, so a state set through the job
  // is visible through it at once.
  ASSERT_EQ(servant.open("job-1", false, true, 0750), 0);
  EXPECT_EQ(job->state_i(JOB_STATE_CANCELING), 0);
  EXPECT_EQ(servant->state, JOB_STATE_CANCELING);
  // One run per job object.
  EXPECT_FALSE(job->begin_run(RUN, &rec));
  job->complete();
}

TEST(JobRun, OutcomesAsTheJobAndTheHostEndThem) {
  Test_Root root;
  struct Case {
    const char* what;
    std::function<void(Job&)> run;
    int state;
    const char* message;
  } cases[] = {
      {"success", [](Job& j) { Job_Event_Handler(&j).handle_success(); }, JOB_STATE_COMPLETED,
       "completed"},
      {"failure", [](Job& j) { Job_Event_Handler(&j).handle_failure(5, "disk %s failed", "vda"); },
       JOB_STATE_ERROR, "disk vda failed"},
      {"failure without words", [](Job& j) { Job_Event_Handler(&j).handle_failure(-1); },
       JOB_STATE_ERROR, "the run failed with code -1"},
      {"no outcome", [](Job&) {}, JOB_STATE_ERROR, "the run ended without an outcome"},
      {"cancel, then no outcome", [](Job& j) { j.cancel(); }, JOB_STATE_CANCELED, "canceled"},
      {"cancel before the start is kept",
       [](Job& j) {
         // A cancel made before handle_start_job stays in force: starting does not move the state
         // back to running.
         j.cancel();
         Job_Event_Handler(&j).handle_start_job();
         EXPECT_EQ(j.state(), JOB_STATE_CANCELING);
       },
       JOB_STATE_CANCELED, "canceled"},
      {"canceled", [](Job& j) { Job_Event_Handler(&j).handle_canceled(); }, JOB_STATE_CANCELED,
       "canceled"},
      {"paused", [](Job& j) { Job_Event_Handler(&j).handle_paused(); }, JOB_STATE_IDLE, "paused"},
      {"skipped in the record itself",
       [](Job& j) {
         // Writes the shared record directly, as a servant could. last_run_time equals start_time,
         // and completion is expected to take SKIPPED from the record.
         j.activity()->last_run_time = j.activity()->start_time;
         j.activity()->state = JOB_STATE_SKIPPED;
       },
       JOB_STATE_SKIPPED, ""},
  };
  for (auto& c : cases) {
    Recorder rec;
    Job_Ptr job = opened_job(&rec);
    // Every case starts its run the same way, applies its own steps, then ends it. The size is set
    // in the record just before completion to show that the run reads sizes from there.
    Job_Event_Handler(job).handle_start_job();
    c.run(*job);
    job->activity()->size = 77;
    job->complete();
    // The second complete() must not report again, so rec.completed stays at 1.
    job->complete();  // once only
    Job_Run r = job->run();
    EXPECT_EQ(r.state, c.state) << c.what;
    EXPECT_EQ(job->activity()->state, c.state) << c.what;
    if (*c.message) {
      EXPECT_EQ(r.message, c.message) << c.what;
    }
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.size, 77u) << "sizes come from the record";
    EXPECT_GE(r.end_time, r.start_time);
    EXPECT_EQ(rec.completed, 1) << c.what;
    EXPECT_EQ(rec.last.state, c.state) << c.what;
    // Nothing changes once the run has ended.
    EXPECT_EQ(job->state(JOB_STATE_RUNNING), -1);
    EXPECT_FALSE(job->set_result("x", Value(1)));
    EXPECT_FALSE(write_job_alert(job, 7, 1, 0, Value(Array()), 1));
    EXPECT_EQ(job->run().state, c.state);
  }
}

TEST(JobRun, StateRequestsFollowTheRules) {
  Test_Root root;
  struct Case {
    int from, to;
    bool allowed;
  } cases[] = {
      {JOB_STATE_RUNNING, JOB_STATE_CANCELING, true},
      {JOB_STATE_COMPLETING, JOB_STATE_CANCELING, true},
      {JOB_STATE_ABORTING, JOB_STATE_CANCELING, false},
      {JOB_STATE_RUNNING, JOB_STATE_ABORTING, true},
      {JOB_STATE_RUNNING, JOB_STATE_PAUSING, true},
      {JOB_STATE_CANCELING, JOB_STATE_PAUSING, false},
      {JOB_STATE_PAUSING, JOB_STATE_RUNNING, true},
      {JOB_STATE_CANCELING, JOB_STATE_RUNNING, false},
      {JOB_STATE_RUNNING, JOB_STATE_SWITCHING, true},
      {JOB_STATE_RUNNING, JOB_STATE_COMPLETED, false},
      {JOB_STATE_CANCELING, JOB_STATE_CANCELING, true},
  };
  for (auto& c : cases) {
    Recorder rec;
    Job_Ptr job = opened_job(&rec);
    // state() sets from as setup and must succeed. state_i() is the call whose transition rules
    // are checked.
    ASSERT_EQ(job->state(c.from), 0);
    EXPECT_EQ(job->state_i(c.to), c.allowed ? 0 : -1)
        << job_state_name(c.from) << " -> " << job_state_name(c.to);
    // A refused request leaves the state at from. A repeated CANCELING is accepted.
    EXPECT_EQ(job->state(), c.allowed ? c.to : c.from);
    job->complete();
  }
  // Without an open run nothing is accepted.
  Job_Ptr idle(new Job(definition()));
  // A job without begin_run has no open run, so state requests, cancel and alerts are all refused.
  EXPECT_EQ(idle->state_i(JOB_STATE_CANCELING), -1);
  EXPECT_EQ(idle->cancel(), -1);
  EXPECT_FALSE(write_job_alert(idle, 7, 1, 0, Value(Array()), 1));
}

TEST(JobRun, TheStateEventWakesAWaiterOnAChangeAndOnlyThen) {
  Test_Root root;
  Recorder rec;
  Job_Ptr job = opened_job(&rec);
  Job_State_Event& event = job->state_event();
  // reset() clears anything already signalled, so the first wait can only end by timing out.
  event.reset();
  // No change: the wait runs out.
  ACE_Time_Value short_wait(0, 100000);
  auto t0 = std::chrono::steady_clock::now();
  // The second argument 0 makes the time relative. The later call, given a gettimeofday deadline
  // and no second argument, waits until an absolute time.
  EXPECT_EQ(event.wait(&short_wait, 0), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  // A change from another thread ends a long wait early.
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job->state_i(JOB_STATE_ABORTING);
  });
  ACE_Time_Value long_wait(10, 0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(event.wait(&long_wait, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  changer.join();
  // A change made while nobody waits is not lost, and wakes one wait only.
  job->state(JOB_STATE_CANCELING);
  EXPECT_EQ(event.wait(&short_wait, 0), 0);
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + short_wait;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(event.wait(&deadline), -1);
  EXPECT_EQ(errno, ETIME);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  job->complete();
}

TEST(JobRun, ResultsProgressAndAlertsAreKeptInTheRun) {
  Test_Root root;
  Recorder rec;
  Job_Ptr job = opened_job(&rec);
  EXPECT_TRUE(job->set_result("cnware", Value(Array{Value(1)})));
  // A second result under the same key replaces the first, as the final check of "cnware" shows.
  // An empty key is refused.
  EXPECT_TRUE(job->set_result("cnware", Value(Array{Value(2)})));
  EXPECT_FALSE(job->set_result("", Value(1)));
  Value deep(1);
  // deep ends as MAX_INPUT_DEPTH + 1 arrays nested around 1, one level past the allowed JSON
  // depth, so set_result refuses it.
  for (int i = 0; i <= json_spirit::MAX_INPUT_DEPTH; ++i) deep = Value(Array{deep});
  EXPECT_FALSE(job->set_result("deep", deep));

  // Two VMs: only the first gets a state and byte count. The second report, marked last with true,
  // moves it to completed.
  VM_Job_Progress_List list(2);
  list.front().uuid = "vm-1";
  list.front().state = VM_Job_Progress::STATE_RUNNING;
  list.front().total_bytes = 100;
  list.back().uuid = "vm-2";
  Job_Event_Handler events(job);
  EXPECT_EQ(events.handle_vm_progress(list, JOB_STATE_RUNNING, false), 0);
  list.front().state = VM_Job_Progress::STATE_COMPLETED;
  EXPECT_EQ(events.handle_vm_progress(list, JOB_STATE_RUNNING, true), 0);
  // The second alert is stored with level 7 and flags 1, as checked below.
  EXPECT_TRUE(write_job_alert(job, 5, 20, 0, Value(Object{{"vms", Value(Array())}}), 1));
  EXPECT_TRUE(write_job_alert(job, 7, 3, 1, Value(Array{Value("vm"), Value("Tag")}), 1));
  events.handle_success();
  job->complete();

  Job_Run r = job->run();
  EXPECT_EQ(r.result.at("cnware"), Value(Array{Value(2)}));
  ASSERT_EQ(r.progress.size(), 2u);
  const Object& first = r.progress[0].get_obj();
  EXPECT_EQ(first.at("uuid").get_str(), "vm-1");
  EXPECT_EQ(first.at("state_name").get_str(), "COMPLETED");
  EXPECT_EQ(first.at("total_bytes").get_uint64(), 100u);
  ASSERT_EQ(r.alerts.size(), 2u);
  EXPECT_EQ(r.alerts[1].get_obj().at("level").get_int(), 7);
  EXPECT_EQ(r.alerts[1].get_obj().at("flags").get_int(), 1);
  EXPECT_EQ(r.alerts[1].get_obj().at("params"), Value(Array{Value("vm"), Value("Tag")}));
  // The listener heard of each kind of change, the last progress marked.
  unsigned all = 0;
  // changes holds one bit mask per listener call. OR-ing them shows which kinds arrived at least
  // once.
  for (unsigned c : rec.changes) all |= c;
  EXPECT_EQ(all & (Job_Listener::RESULT | Job_Listener::PROGRESS | Job_Listener::LAST_PROGRESS |
                   Job_Listener::ALERT | Job_Listener::STATE),
            Job_Listener::RESULT | Job_Listener::PROGRESS | Job_Listener::LAST_PROGRESS |
                Job_Listener::ALERT | Job_Listener::STATE);
}

namespace {

// A job whose run waits for a cancel (or a time-out) on the state event, as
// a module's progress loop does.
class Waiting_Job : public Job {
 public:
  using Job::Job;
  std::atomic<bool> ran{false};
  int run_i(const Object* options) override {
    set_job_thread();
    // ran is true only if run_i is on the thread that set_job_thread marked and it got the options
    // passed to start().
    ran = is_job_thread() && options && options->count("go");
    Job_Event_Handler events(this);
    events.handle_start_job();
    // Up to 100 waits of 5 s each. A cancel signals the state event, so the loop ends well inside
    // the test's 4 s bound.
    for (int i = 0; i < 100 && !job_state_is_canceled(state()); ++i) {
      ACE_Time_Value t(5, 0);
      state_event().wait(&t, 0);
    }
    if (job_state_is_canceled(state()))
      events.handle_canceled();
    else
      events.handle_success();
    // complete() is called on the job's own thread, so the listener is told of the end there.
    complete();
    return 0;
  }
};

}  // namespace

TEST(JobRun, ARunOnItsOwnThreadEndsOnCancelAndTheJobGoesWithIt) {
  Test_Root root;
  // Records the number of live Job objects first, to check later that the thread released its
  // reference.
  long before = Job::instances();
  Recorder rec;
  rec.slow_completion = true;
  {
    Job_Ptr job(new Waiting_Job(definition()));
    ASSERT_TRUE(job->begin_run(RUN, &rec));
    Object options{{"go", Value(true)}};
    ASSERT_EQ(job->start(&options), 0);
    // The run is still waiting on its event, so wait_completed must time out after 100 ms.
    EXPECT_FALSE(job->wait_completed(std::chrono::milliseconds(100)));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(job->cancel(), 0);
    ASSERT_TRUE(job->wait_completed(std::chrono::seconds(10)));
    // The end comes from the cancel waking the wait, not from a 5 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    // The wait ends only after the listener was told of the end.
    EXPECT_EQ(rec.completed, 1);
    EXPECT_EQ(rec.last.state, JOB_STATE_CANCELED);
    EXPECT_TRUE(static_cast<Waiting_Job*>(job.get())->ran);
  }
  // The thread's reference goes with the thread.
  for (int i = 0; i < 200 && Job::instances() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Job::instances(), before);
  Job::join_threads();
}

TEST(JobRun, TheDefaultRunFailsClearly) {
  Test_Root root;
  Recorder rec;
  Job_Ptr job = opened_job(&rec);
  // Job's own run_i is used here, and it ends the run as an error with the message checked below.
  ASSERT_EQ(job->start(nullptr), 0);
  ASSERT_TRUE(job->wait_completed(std::chrono::seconds(10)));
  EXPECT_EQ(job->run().state, JOB_STATE_ERROR);
  EXPECT_EQ(job->run().message, "the job has nothing to run");
  job.reset();
  // After the reset, the test polls until no Job objects remain, meaning the run's thread has
  // released its reference.
  for (int i = 0; i < 200 && Job::instances() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Job::join_threads();
}

TEST(JobRun, ConcurrentReportsAllArriveAndTheLastSnapshotIsTheEnd) {
  Test_Root root;
  Recorder rec;
  Job_Ptr job = opened_job(&rec);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads each make 200 result and 200 alert reports: 800 alerts and 1600 listener
      // calls, plus one more for the outcome.
      for (int i = 0; i < 200; ++i) {
        job->set_result("t" + std::to_string(t), Value(i));
        write_job_alert(job, 3, i, 0, Value(Array()), 1);
      }
    });
  for (auto& t : threads) t.join();
  Job_Event_Handler(job).handle_success();
  job->complete();
  Job_Run r = job->run();
  EXPECT_EQ(r.alerts.size(), 800u);
  // Each thread writes only its own key, in order, so every key ends at 199, its last value.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(r.result.at("t" + std::to_string(t)).get_int(), 199);
  EXPECT_EQ(rec.changes.size(), 1600u + 1);  // every report, then the outcome
  EXPECT_EQ(rec.last.state, JOB_STATE_COMPLETED);
}

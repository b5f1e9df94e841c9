// Servant_Task_Scheduler with real corvanta-servant processes and the test
// servant handlers: admission rules (owner limit, id lock, weight limit across
// two processes), retries, servants that crash, hang, answer garbage or
// nothing, the stop predicate with the job activity record, result callbacks
// that never overlap, and no secret in a servant's log, command line or
// environment.
#include "tests/integration/host/framework/servant_test_util.h"

#include "host/framework/job_activity.h"
#include "json/read_write.h"
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace corvanta;
using namespace servant_test;
using json_spirit::Object;
using json_spirit::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Each test gets its own temporary root, and SetUp points the scheduler and the servants it starts
// at that root and at the test servant program through the environment, then writes the servant
// configuration there. Tests that need another configuration write it into the same root.
class ServantScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any scheduler is made: the servants read these variables from the environment
    // they inherit, as the child program's own description also states.
    setenv("CORVANTA_ROOT", root_.path().c_str(), 1);
    setenv("CORVANTA_SERVANT_PROGRAM", test_support::test_servant_program().c_str(), 1);
    conf_ = test_support::write_test_servant_conf(root_.path());
    // An empty path is how write_test_servant_conf reports failure; an ASSERT in SetUp stops the
    // test before any task is queued.
    ASSERT_FALSE(conf_.empty());
  }
  void TearDown() override {
    // root_ is destroyed after TearDown, so unsetting here keeps later code in this process from
    // seeing a root that is about to be removed.
    unsetenv("CORVANTA_ROOT");
    unsetenv("CORVANTA_SERVANT_PROGRAM");
  }

  // A task of the test servants: params plus its name (the servant's name).
  static Value task(const std::string& name, Object params = Object()) {
    // Set after the params are taken, so a "name" already in params is overwritten by the servant
    // name.
    params.set("name", name);
    return Value(std::move(params));
  }

  // Runs the scheduler to its end, keeping every reply; returns the replies.
  std::vector<Object> run(Servant_Task_Scheduler& s, size_t workers,
                          Servant_Task_Scheduler::Result also = nullptr) {
    // Without a lock, replies relies on result callbacks never running at once, which
    // ResultCallbacksNeverOverlap checks.
    std::vector<Object> replies;
    EXPECT_TRUE(s.activate(workers, servant_init(conf_), [&](const Object& reply) {
      replies.push_back(reply);
      // The returned code is what the scheduler counts as success, failure or retry. Every reply
      // is kept whichever code is returned, so a test can pass its own code through also.
      return also ? also(reply) : reply_code(reply);
    }));
    s.wait();
    // Once wait returns, the scheduler must no longer report itself running, because all tries
    // have ended.
    EXPECT_FALSE(s.is_running());
    return replies;
  }

  // Pids of this process's children (live or not reaped).
  static std::vector<pid_t> children() { return children_of(getpid()); }

  // Pids of the children of parent.
  static std::vector<pid_t> children_of(pid_t parent) {
    // Scans every /proc entry rather than a per-process list, so the result is a snapshot:
    // processes that start or end during the scan may be missed.
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (d) {
      struct dirent* e = readdir(d);
      if (!e) break;
      // Entries that are not numbers, such as "self", give 0 here and are skipped.
      pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name in stat is in parentheses and may itself hold spaces or ')', so the last
      // ')' marks its end. For "1234 (sleep) S 1000 ..." the rest is "S 1000 ...", giving state
      // 'S' and ppid 1000.
      size_t close = line.rfind(')');
      // A process that ended between readdir and open leaves an empty line, which has no ')' and
      // is skipped.
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
  }

  // Pids of every process below root.
  static std::vector<pid_t> descendants(pid_t root) {
    // Breadth-first: out grows while it is walked, so an index is used instead of iterators, which
    // push_back would invalidate.
    std::vector<pid_t> out = children_of(root);
    for (size_t i = 0; i < out.size(); ++i)
      for (pid_t p : children_of(out[i])) out.push_back(p);
    return out;
  }

  test_support::Temp_Root root_{"servant-sched"};
  std::string conf_;
};

// Gives "" when the reply has no error object or the error has no message, so find on it simply
// fails.
std::string error_message(const Object& reply) {
  const Object* e = json_spirit::object_get_object(reply, "error");
  std::string m;
  if (e) json_spirit::object_get(*e, "message", m);
  return m;
}

// Six echo tasks on three workers: every n must come back once, and six different pids show that
// no servant process is reused between tasks.
TEST_F(ServantScheduler, EchoesEveryTaskInItsOwnProcess) {
  Servant_Task_Scheduler s("test.echo", 1024);
  for (int i = 0; i < 6; ++i) {
    Object p;
    p.set("n", i);
    ASSERT_TRUE(s.enqueue_task(task("echo-" + std::to_string(i), p), "o", 0, "l", ""));
  }
  EXPECT_TRUE(s.is_running());
  auto replies = run(s, 3);
  ASSERT_EQ(replies.size(), 6u);
  std::set<int> seen;
  std::set<int64_t> pids;
  for (auto& r : replies) {
    const Object& result = r.at("result").get_obj();
    seen.insert(result.at("params").get_obj().at("n").get_int());
    pids.insert(result.at("pid").get_int64());
    EXPECT_EQ(r.at("jsonrpc").get_str(), "2.0");
  }
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(pids.size(), 6u) << "each task runs in a fresh process";
  EXPECT_EQ(s.succeeded(), 6u);
  EXPECT_EQ(s.failed(), 0u);
  EXPECT_TRUE(children().empty()) << "every servant is reaped";
}

// With an owner limit of 1, the four host-a tasks and the two host-b tasks must each run one at a
// time, yet one task of each owner may run together, so at most 2 run at once overall.
TEST_F(ServantScheduler, OwnerLimitHoldsWhileOwnersRunSideBySide) {
  Servant_Task_Scheduler s("test.sleep", 1024);
  ASSERT_TRUE(s.enable_owner_limit(1));
  for (int i = 0; i < 6; ++i) {
    Object p;
    p.set("seconds", 0.3);
    // The owner also goes into the params so the servant's reply carries it and interval_of can
    // group by it.
    p.set("owner", i < 4 ? "host-a" : "host-b");
    ASSERT_TRUE(s.enqueue_task(task("sleep-" + std::to_string(i), p), i < 4 ? "host-a" : "host-b",
                               0, "l", ""));
  }
  auto replies = run(s, 4);
  ASSERT_EQ(replies.size(), 6u);
  std::map<std::string, std::vector<Interval>> by_owner;
  std::vector<Interval> all;
  for (auto& r : replies) {
    Interval i = interval_of(r);
    ASSERT_GT(i.end_us, i.start_us);
    by_owner[i.owner].push_back(i);
    all.push_back(i);
  }
  EXPECT_EQ(max_overlap(by_owner["host-a"], true), 1u);
  EXPECT_EQ(max_overlap(by_owner["host-b"], true), 1u);
  EXPECT_EQ(max_overlap(all, true), 2u) << "the two owners run at once";
}

// Each id must never run in two servants at once, even across schedulers. The second id holds a
// slash and "..", so the lock must not map ids straight to file names.
TEST_F(ServantScheduler, GlobalMutexKeepsTasksOfOneIdApartAcrossSchedulers) {
  // Two schedulers (two lock holders, as two processes are), each with tasks
  // of two ids; one id with bytes that cannot be in a file name.
  const std::string ids[] = {"vm-1", "vm/2 with ../odd bytes"};
  Servant_Task_Scheduler a("test.sleep", 1024), b("test.sleep", 1024);
  ASSERT_TRUE(a.enable_global_mutex());
  ASSERT_TRUE(b.enable_global_mutex());
  for (int i = 0; i < 4; ++i) {
    for (auto* s : {&a, &b}) {
      Object p;
      p.set("seconds", 0.25);
      p.set("id", ids[i % 2]);
      ASSERT_TRUE(s->enqueue_task(task("mutex-" + std::to_string(i), p), "o", 0, "l", ids[i % 2]));
    }
  }
  std::vector<Interval> all;
  std::mutex m;
  // Shared by both schedulers, whose callbacks can run at the same time, hence the mutex.
  auto collect = [&](const Object& reply) {
    std::lock_guard<std::mutex> lock(m);
    all.push_back(interval_of(reply));
    return reply_code(reply);
  };
  ASSERT_TRUE(a.activate(4, servant_init(conf_), collect));
  ASSERT_TRUE(b.activate(4, servant_init(conf_), collect));
  a.wait();
  b.wait();
  ASSERT_EQ(all.size(), 8u);
  std::map<std::string, std::vector<Interval>> by_id;
  for (auto& i : all) by_id[i.id].push_back(i);
  for (auto& id : ids) EXPECT_EQ(max_overlap(by_id[id], true), 1u) << id;
  EXPECT_EQ(max_overlap(all, true), 2u) << "different ids run at once";
  EXPECT_EQ(a.succeeded() + b.succeeded(), 8u);
}

// Traced cases: 2 failures with 3 retries take 3 tries and succeed; 5 failures with 2 retries stop
// after 1+2=3 tries and fail; 1 failure with 0 retries fails on its only try.
TEST_F(ServantScheduler, RetriesAreCountedAndSpacedByTheInterval) {
  struct Case {
    int failures;      // tries that answer code 2 before one succeeds
    unsigned retries;  // retries allowed
    int tries;         // tries expected
    bool succeeded;
  } cases[] = {{2, 3, 3, true}, {5, 2, 3, false}, {1, 0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("failures " + std::to_string(c.failures) + ", retries " +
                 std::to_string(c.retries));
    // A separate counter per case, so tries of one case are not counted in the next within the
    // same root.
    std::string counter =
        root_.file("counter-" + std::to_string(c.failures) + "-" + std::to_string(c.retries));
    Servant_Task_Scheduler s("test.fail_then_retry", 1024);
    // A 1 s interval, so each try must start at least 1,000,000 µs after the one before.
    ASSERT_TRUE(s.enable_retry(c.retries, 1));
    Object p;
    p.set("counter", counter);
    p.set("failures", c.failures);
    ASSERT_TRUE(s.enqueue_task(task("retry", p), "o", 0, "l", ""));
    // The callback runs once per try, not once per task, so the reply count equals the tries.
    auto replies = run(s, 2);
    ASSERT_EQ(replies.size(), static_cast<size_t>(c.tries));
    for (size_t i = 1; i < replies.size(); ++i) {
      int64_t gap = replies[i].at("result").get_obj().at("start_us").get_int64() -
                    replies[i - 1].at("result").get_obj().at("start_us").get_int64();
      EXPECT_GE(gap, 1000000) << "try " << i + 1 << " came before the interval";
    }
    // The servant counts its own tries in the file; "3\n" for the first two cases.
    EXPECT_EQ(test_support::read_file(counter), std::to_string(c.tries) + "\n");
    EXPECT_EQ(s.succeeded(), c.succeeded ? 1u : 0u);
    EXPECT_EQ(s.failed(), c.succeeded ? 0u : 1u);
  }
}

// A configuration where the one method test.any runs the echo handler, and
// one where it runs the handler of another test method.
std::string conf_running(const test_support::Temp_Root& root, const std::string& name,
                         const std::string& handler) {
  // The standard configuration plus one "#method" line that binds test.any to the given handler.
  // The result is written into the root and its path returned.
  std::string text = test_support::test_servant_conf_text();
  text += "#method test.any " + handler + "\n";
  root.write(name, text);
  return root.file(name);
}

// Tasks 1 and 4 (i % 3 == 1) go to a servant whose handler crashes; the other four must still
// succeed on two workers.
TEST_F(ServantScheduler, AServantThatDiesIsAFailedTryAndTheOthersGoOn) {
  std::string echo = conf_running(root_, "echo.conf", "Test_Echo_Handler");
  std::string crash = conf_running(root_, "crash.conf", "Test_Crash_Handler");
  Servant_Task_Scheduler s("test.any", 1024);
  for (int i = 0; i < 6; ++i) {
    Object p;
    p.set("crash", i % 3 == 1);
    ASSERT_TRUE(s.enqueue_task(task("mixed-" + std::to_string(i), p), "o", 0,
                               "label-" + std::to_string(i), "vm-" + std::to_string(i)));
  }
  std::vector<Object> replies;
  // A custom init lets each task pick its configuration from its own params before its servant
  // starts.
  ASSERT_TRUE(s.activate(
      2,
      [&](Servant& servant, const Value& t) {
        bool crashes = t.get_obj().at("crash").get_bool();
        // The last argument is the servant name that a made-up error reply carries in
        // data.servant.
        servant.reset("starter", crashes ? crash : echo, nullptr, nullptr, "mixed");
        return true;
      },
      [&](const Object& reply) {
        replies.push_back(reply);
        return reply_code(reply);
      }));
  s.wait();
  ASSERT_EQ(replies.size(), 6u);
  size_t crashed = 0;
  for (auto& r : replies) {
    if (!r.count("error")) continue;
    ++crashed;
    // -32603 is the JSON-RPC internal error code, which the scheduler puts in replies it makes up
    // for a servant that ended without one.
    EXPECT_EQ(r.at("error").get_obj().at("code").get_int(), -32603);
    EXPECT_NE(error_message(r).find("ended without a reply (killed by signal 9)"),
              std::string::npos)
        << error_message(r);
    const Object& data = r.at("error").get_obj().at("data").get_obj();
    EXPECT_EQ(data.at("servant").get_str(), "mixed");
    // The made-up reply names its task: the crashing ones are 1 and 4.
    std::string label = data.at("label").get_str();
    EXPECT_TRUE(label == "label-1" || label == "label-4") << label;
    // substr(6) strips "label-", so "label-4" must come with id "vm-4": the made-up reply names
    // the task that crashed, not some other.
    EXPECT_EQ(data.at("id").get_str(), "vm-" + label.substr(6));
  }
  EXPECT_EQ(crashed, 2u);
  EXPECT_EQ(s.succeeded(), 4u);
  EXPECT_EQ(s.failed(), 2u);
  EXPECT_TRUE(children().empty());
}

// Every way a servant can fail to give a usable reply must end as one failed try with a message,
// within 20 s. test.garbage writes text in place of its reply, test.silent exits without replying,
// and test.hang never ends, so only its case sets a 1 s time limit.
TEST_F(ServantScheduler, WhatIsNoReplyIsAFailedTryNeverAHang) {
  struct Case {
    const char* method;
    const char* text;  // test.garbage writes it
    unsigned time_limit;
    const char* message;
  } cases[] = {
      {"test.garbage", "garbage", 0, "not a JSON-RPC reply"},
      {"test.garbage", "[1,2]", 0, "not a JSON-RPC reply (not an object)"},
      {"test.garbage", "{\"jsonrpc\":\"2.0\",\"result\":{\"code\":0},\"id\":12345}", 0,
       "not the id of the request"},
      {"test.garbage", "{\"jsonrpc\":\"2.0\",\"id\":1}", 0, "not one of"},
      {"test.garbage", "", 0, "not a JSON-RPC reply"},
      {"test.silent", "", 0, "ended without a reply (exit code 0)"},
      {"test.hang", "", 1, "gave no reply within its time limit of 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.text);
    Servant_Task_Scheduler s(c.method, 1024);
    s.set_time_limit(c.time_limit);
    Object p;
    p.set("text", c.text);
    ASSERT_TRUE(s.enqueue_task(task("odd", p), "o", 0, "l", ""));
    auto start = Clock::now();
    auto replies = run(s, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("error").get_obj().at("code").get_int(), -32603);
    EXPECT_NE(error_message(replies[0]).find(c.message), std::string::npos)
        << error_message(replies[0]);
    EXPECT_EQ(s.failed(), 1u);
    // The 20 s bound shows no case waited on a servant forever.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(children().empty());
  }
}

// test.crash has no reply, and the made-up error still obeys the callback: CODE_FAILED_RETRY with
// 2 retries gives 1+2=3 tries, then one failed task.
TEST_F(ServantScheduler, AMadeUpErrorReplyStillRetriesWhenTheCallbackSaysSo) {
  Servant_Task_Scheduler s("test.crash", 1024);
  ASSERT_TRUE(s.enable_retry(2, 0));
  ASSERT_TRUE(s.enqueue_task(task("crash"), "o", 0, "l", ""));
  auto replies = run(s, 1, [](const Object&) { return Servant_Task_Scheduler::CODE_FAILED_RETRY; });
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(s.tries(), 3u);
  EXPECT_EQ(s.failed(), 1u);
}

// The stop predicate reads the job activity record; the same record, named by def_id, is given to
// each sleeping servant, whose replies must show "canceled" instead of an error.
TEST_F(ServantScheduler, StopEndsRunningServantsThroughTheJobStateAndStartsNoMore) {
  Job_Activity_Handle activity;
  // open returns 0 on success.
  ASSERT_EQ(activity.open("def-1", true, true, 0750), 0);
  activity->state = JOB_STATE_RUNNING;
  Servant_Task_Scheduler s("test.sleep", 1024);
  ASSERT_TRUE(s.register_stop_callback(
      [&] { return __atomic_load_n(&activity->state, __ATOMIC_RELAXED) == JOB_STATE_CANCELING; }));
  for (int i = 0; i < 6; ++i) {
    Object p;
    p.set("seconds", 60);
    p.set("def_id", "def-1");
    ASSERT_TRUE(s.enqueue_task(task("long-" + std::to_string(i), p), "o", 0, "l", ""));
  }
  std::vector<Object> replies;
  ASSERT_TRUE(s.activate(2, servant_init(conf_), [&](const Object& reply) {
    replies.push_back(reply);
    return reply_code(reply);
  }));
  auto until = Clock::now() + std::chrono::seconds(20);
  // Waits until both workers have a task, up to 20 s; the 300 ms after gives both servants time to
  // be running when the state changes.
  while (s.tries() < 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both servants started
  __atomic_store_n(&activity->state, JOB_STATE_CANCELING, __ATOMIC_RELAXED);
  auto start = Clock::now();
  s.wait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(replies.size(), 2u);
  for (auto& r : replies)
    EXPECT_TRUE(r.at("result").get_obj().at("canceled").get_bool()) << json_spirit::write(r);
  // Only the two running tasks were tried; the four still queued are counted as not run, and a
  // stopped scheduler takes no more tasks.
  EXPECT_EQ(s.tries(), 2u);
  EXPECT_EQ(s.not_run(), 4u);
  EXPECT_FALSE(s.enqueue_task(task("late"), "o", 0, "l", ""));
  EXPECT_TRUE(children().empty());
}

// test.hang servants ignore the stop, so after the 1 s kill grace the scheduler must kill them and
// make up "was stopped" replies.
TEST_F(ServantScheduler, StopKillsServantsThatOutliveTheGrace) {
  std::atomic<bool> stop{false};
  Servant_Task_Scheduler s("test.hang", 1024);
  ASSERT_TRUE(s.register_stop_callback([&] { return stop.load(); }));
  s.set_kill_grace(1);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(s.enqueue_task(task("hang-" + std::to_string(i)), "o", 0, "l", ""));
  std::vector<Object> replies;
  ASSERT_TRUE(s.activate(2, servant_init(conf_), [&](const Object& reply) {
    replies.push_back(reply);
    return reply_code(reply);
  }));
  auto until = Clock::now() + std::chrono::seconds(20);
  while (s.tries() < 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  auto start = Clock::now();
  s.wait();
  auto took = Clock::now() - start;
  // 900 ms instead of 1 s leaves slack for timing, while still showing no servant was killed
  // before the grace.
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "killed before the grace";
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_EQ(replies.size(), 2u);
  for (auto& r : replies)
    EXPECT_NE(error_message(r).find("was stopped"), std::string::npos) << error_message(r);
  // With two workers the third task never started.
  EXPECT_EQ(s.not_run(), 1u);
  EXPECT_TRUE(children().empty());
}

// Twelve echo replies on four workers; each callback sleeps 40 ms so that overlapping calls, if
// allowed, would be caught by the counter.
TEST_F(ServantScheduler, ResultCallbacksNeverOverlap) {
  Servant_Task_Scheduler s("test.echo", 1024);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(s.enqueue_task(task("cb-" + std::to_string(i)), "o", 0, "l", ""));
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> plain;  // unguarded: ThreadSanitizer sees any overlap
  ASSERT_TRUE(s.activate(4, servant_init(conf_), [&](const Object&) {
    // fetch_add returns the earlier count, so anything but 0 means another callback was still
    // inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    plain.push_back(static_cast<int>(plain.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    inside.fetch_sub(1);
    return 0;
  }));
  s.wait();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(plain.size(), 12u);
}

// The command line and environment of a live process.
std::string proc_text(pid_t pid, const char* what) {
  // cmdline and environ separate their entries with NUL bytes; turning them into spaces lets find
  // search the whole text. A process that already ended gives "".
  std::string text = test_support::read_file("/proc/" + std::to_string(pid) + "/" + what);
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Every file under dir, concatenated.
std::string all_files(const std::string& dir) {
  // Recurses into directories by d_type and reads every other entry as a file; an unreadable path
  // gives "".
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n;
    if (e->d_type == DT_DIR)
      out += all_files(path);
    else
      out += test_support::read_file(path);
  }
  closedir(d);
  return out;
}

// Three secrets sit at different depths, one wrapped as a Secure_String, next to a plain marker.
// They must reach the servant yet appear in no command line, environment or file under var, while
// debug logging makes the servant write its dump.
TEST_F(ServantScheduler, SecretsReachNoLogCommandLineOrEnvironment) {
  const std::string secrets[] = {"AKIA-test-access-key-0001", "pa55-w0rd-0002",
                                 "s3cure-login-0003"};
  Servant_Task_Scheduler s("test.sleep", 1024);
  Object login;
  login.set("user", "admin");
  login.set("password", json_spirit::Secure_String(secrets[2]));
  Object p;
  p.set("seconds", 1.0);
  p.set("access_key", secrets[0]);
  p.set("param", Object{{"password", Value(secrets[1])}, {"login", Value(login)}});
  p.set("marker", "visible-marker-0004");
  ASSERT_TRUE(s.enqueue_task(task("secretive", p), "o", 0, "l", ""));
  std::vector<Object> replies;
  ASSERT_TRUE(s.activate(
      1,
      [&](Servant& servant, const Value&) {
        servant.reset("starter", conf_, nullptr, nullptr, "secretive");
        // Added after reset, so the debug level reaches only this servant's environment.
        servant.get_process_options().env["CORVANTA_LOG_LEVEL"] = "debug";
        return true;
      },
      [&](const Object& reply) {
        replies.push_back(reply);
        return reply_code(reply);
      }));
  // While it runs: the command lines and environments of every process the
  // scheduler started.
  std::string seen;
  auto until = Clock::now() + std::chrono::seconds(10);
  // Polls every 50 ms while the 1 s task runs, gathering the text of every process below this one,
  // the starter included.
  while (s.is_running() && Clock::now() < until) {
    for (pid_t pid : descendants(getpid()))
      seen += proc_text(pid, "cmdline") + proc_text(pid, "environ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  s.wait();
  ASSERT_FALSE(seen.empty()) << "the servant was not seen running";
  // Finding the variable shows the environments were actually read, so the absence of secrets in
  // them means something.
  EXPECT_NE(seen.find("CORVANTA_LOG_LEVEL=debug"), std::string::npos);
  ASSERT_EQ(replies.size(), 1u);
  // The servant got them: they came back in its reply.
  std::string reply_text = json_spirit::write(Value(replies[0]));
  for (auto& secret : secrets) {
    // The secrets being in the reply shows the servant received them, so their absence elsewhere
    // is not because they were never sent.
    EXPECT_NE(reply_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
  std::string files = all_files(root_.path() + "/var");
  // The marker shows the debug dump was written, so the secrets are absent from it, not missing
  // with it.
  EXPECT_NE(files.find("visible-marker-0004"), std::string::npos) << "the debug dump is there";
  for (auto& secret : secrets) EXPECT_EQ(files.find(secret), std::string::npos) << secret;
}

// The weight-limit ledger directory under the root.
std::string ledger_dir(const test_support::Temp_Root& root) {
  return root.file("var/opt/nexaris/corvanta/agent/weight-limit/cnware_limit_weight.lock.leases");
}

// Leases in the ledger that some process holds.
size_t held_leases(const std::string& dir) {
  // A lease counts as held when a non-blocking exclusive flock fails; a lock taken here is dropped
  // by close at once, leaving the ledger as it was.
  size_t held = 0;
  DIR* d = opendir(dir.c_str());
  while (d) {
    struct dirent* e = readdir(d);
    if (!e) break;
    if (strncmp(e->d_name, "lease-", 6) != 0) continue;
    int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) ++held;
    close(fd);
  }
  if (d) closedir(d);
  return held;
}

// This process and the child share a weight limit of 4. Both queue the same seven weights (sum 14)
// of 0.3 s tasks, so they must take turns through the shared ledger.
TEST_F(ServantScheduler, WeightLimitHoldsAcrossTwoProcesses) {
  ASSERT_TRUE(write_weight_limit(root_, "cnware_limit_weight.lock", 4));
  const std::vector<int> weights = {1, 2, 3, 1, 2, 4, 1};
  std::string out = root_.file("child.out");
  test_support::Process_Options o;
  // The child's arguments are CONF OUT SECONDS WEIGHT..., one task per weight.
  o.args = {SCHEDULER_CHILD_BIN, conf_, out, "0.3"};
  for (int w : weights) o.args.push_back(std::to_string(w));
  o.out = test_support::Output::CAPTURE;
  test_support::Process child;
  ASSERT_TRUE(child.start(o)) << child.error();
  // Waiting for "activated" means the child's tasks are already competing for weight when this
  // scheduler starts.
  ASSERT_TRUE(child.wait_for_line("activated", std::chrono::seconds(20)));

  Servant_Task_Scheduler s("test.sleep", 1024);
  ASSERT_TRUE(s.enable_weight_limit("cnware_limit_weight.lock"));
  for (size_t i = 0; i < weights.size(); ++i) {
    Object p;
    p.set("seconds", 0.3);
    p.set("weight", weights[i]);
    ASSERT_TRUE(s.enqueue_task(task("w-" + std::to_string(i), p), "o", weights[i], "l", ""));
  }
  auto replies = run(s, 4);
  ASSERT_EQ(child.wait(), 0);
  std::vector<Interval> all;
  for (auto& r : replies) all.push_back(interval_of(r));
  std::istringstream lines(test_support::read_file(out));
  Interval i;
  int code;
  size_t from_child = 0;
  // Reads the child's "weight start_us end_us code" lines written after its scheduler ended.
  while (lines >> i.weight >> i.start_us >> i.end_us >> code) {
    EXPECT_EQ(code, 0);
    all.push_back(i);
    ++from_child;
  }
  EXPECT_EQ(from_child, weights.size());
  ASSERT_EQ(all.size(), 2 * weights.size());
  EXPECT_LE(max_overlap(all), 4u);
  // Both processes ran tasks at once (the limit is shared, not taken whole).
  EXPECT_GE(max_overlap(all, true), 2u);
  EXPECT_EQ(s.succeeded(), weights.size());
  // Every lease must be released once both schedulers have ended.
  EXPECT_EQ(held_leases(ledger_dir(root_)), 0u);
}

// Traced cases: limit 3 takes weight 3 exactly; weight 4 under limit 3 can never fit and must fail
// at once with "over the weight limit" rather than wait; weight 0 fits limit 0; weight 1 fits
// neither limit 0 nor limit -1.
TEST_F(ServantScheduler, WeightLimitRefusesWhatCanNeverFit) {
  struct Case {
    int32_t limit;
    uint64_t weight;
    bool runs;
  } cases[] = {{3, 3, true}, {3, 4, false}, {0, 0, true}, {0, 1, false}, {-1, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", weight " + std::to_string(c.weight));
    ASSERT_TRUE(write_weight_limit(root_, "cnware_limit_weight.lock", c.limit));
    Servant_Task_Scheduler s("test.echo", 1024);
    ASSERT_TRUE(s.enable_weight_limit("cnware_limit_weight.lock"));
    ASSERT_TRUE(s.enqueue_task(task("w"), "o", c.weight, "l", ""));
    auto replies = run(s, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].count("result"), c.runs ? 1u : 0u);
    if (!c.runs) {
      EXPECT_NE(error_message(replies[0]).find("over the weight limit"), std::string::npos)
          << error_message(replies[0]);
    }
    EXPECT_EQ(s.succeeded(), c.runs ? 1u : 0u);
  }
  Servant_Task_Scheduler s("test.echo", 1024);
  // A limit record that was never written makes enable_weight_limit fail.
  EXPECT_FALSE(s.enable_weight_limit("no_such_record.lock"));
}

// The child's one task takes all the weight (3 of 3) for 60 s. The lease must stay held while its
// servant lives after the scheduler dies, and be free once the servant ends too.
TEST_F(ServantScheduler, AKilledSchedulerLeavesNoWeightHeldOnceItsServantsEnd) {
  ASSERT_TRUE(write_weight_limit(root_, "cnware_limit_weight.lock", 3));
  std::string out = root_.file("child.out");
  test_support::Process_Options o;
  o.args = {SCHEDULER_CHILD_BIN, conf_, out, "60", "3"};
  o.out = test_support::Output::CAPTURE;
  test_support::Process child;
  ASSERT_TRUE(child.start(o)) << child.error();
  std::string dir = ledger_dir(root_);
  auto until = Clock::now() + std::chrono::seconds(20);
  std::vector<pid_t> below;  // the servant (and whatever started it)
  while (Clock::now() < until) {
    below = descendants(child.pid());
    // The servant holds its lease open at descriptor 3, so a /proc fd/3 link naming a lease file
    // shows it runs.
    bool servant_runs = false;  // a process below holds the lease (at descriptor 3)
    for (pid_t p : below) {
      char target[512] = {};
      std::string fd3 = "/proc/" + std::to_string(p) + "/fd/3";
      if (readlink(fd3.c_str(), target, sizeof target - 1) > 0 && strstr(target, "/lease-"))
        servant_runs = true;
    }
    if (servant_runs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(held_leases(dir), 1u);
  ASSERT_FALSE(below.empty());
  // The scheduler dies; its servant still works on the task and keeps the
  // weight.
  child.signal(SIGKILL);
  child.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 200 ms after the scheduler's death the servant still holds the lease.
  EXPECT_EQ(held_leases(dir), 1u);
  // Once the servant ends too, the weight is free for others.
  for (pid_t p : below) kill(p, SIGKILL);
  Servant_Task_Scheduler s("test.echo", 1024);
  ASSERT_TRUE(s.enable_weight_limit("cnware_limit_weight.lock"));
  ASSERT_TRUE(s.enqueue_task(task("after"), "o", 3, "l", ""));
  auto start = Clock::now();
  auto replies = run(s, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(reply_code(replies[0]), 0);
  // Weight 3 of 3 can only run if the killed servant's lease was freed, which the 10 s bound
  // checks.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(held_leases(dir), 0u);
}

// Whether a process is gone (or only waits to be reaped by init).
bool gone(pid_t pid) {
  // A missing stat file gives "" and counts as gone; otherwise the state letter two characters
  // after the last ')' is 'Z' for a process only waiting to be reaped.
  std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// One worker runs a 60 s task under a starter process; killing the starter must fail that try at
// once, and the two short tasks must still succeed.
TEST_F(ServantScheduler, AStarterThatDiesFailsItsTryAndTheRestRunDirectly) {
  Servant_Task_Scheduler s("test.sleep", 1024);
  for (double seconds : {60.0, 0.1, 0.1}) {
    Object p;
    p.set("seconds", seconds);
    ASSERT_TRUE(s.enqueue_task(task("sleepy", p), "o", 0, "l", ""));
  }
  std::vector<Object> replies;
  ASSERT_TRUE(s.activate(1, servant_init(conf_), [&](const Object& reply) {
    replies.push_back(reply);
    return reply_code(reply);
  }));
  // The starter (our child) and the servant it forked.
  pid_t starter = -1;
  std::vector<pid_t> below;
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    below = descendants(getpid());
    // The starter is the child whose command line holds "--starter"; two processes below this one
    // means its servant is forked too.
    for (pid_t p : children())
      if (proc_text(p, "cmdline").find("--starter") != std::string::npos) starter = p;
    if (starter > 0 && below.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(starter, 0);
  ASSERT_EQ(below.size(), 2u);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  s.wait();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_NE(error_message(replies[0]).find("lost its starter process"), std::string::npos)
      << error_message(replies[0]);
  // The two remaining tasks succeed after the starter is gone.
  EXPECT_EQ(reply_code(replies[1]), 0);
  EXPECT_EQ(reply_code(replies[2]), 0);
  // The servant forked by the killed starter must also end, not keep running its 60 s task.
  for (pid_t p : below) EXPECT_TRUE(gone(p)) << p;
  EXPECT_TRUE(children().empty());
}

TEST_F(ServantScheduler, AProgramThatCannotBeAStarterStillRunsEveryTask) {
  // A wrapper that refuses to be a starter and runs servants as they are.
  ASSERT_TRUE(root_.write("servant.sh", "#!/bin/sh\n[ \"$1\" = --starter ] && exit 1\nexec " +
                                            test_support::test_servant_program() + " \"$@\"\n"));
  ASSERT_EQ(chmod(root_.file("servant.sh").c_str(), 0755), 0);
  // Overrides the value SetUp set; TearDown still unsets it.
  setenv("CORVANTA_SERVANT_PROGRAM", root_.file("servant.sh").c_str(), 1);
  Servant_Task_Scheduler s("test.echo", 1024);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.enqueue_task(task("wrapped"), "o", 0, "l", ""));
  auto replies = run(s, 2);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(s.succeeded(), 4u);
  EXPECT_TRUE(children().empty());
}

TEST_F(ServantScheduler, ATaskTooDeepToSendFailsWithoutAServant) {
  Value deep = Value(json_spirit::Array());
  // Wraps an empty array MAX_DEPTH+2 times, so the task nests deeper than json_spirit allows to
  // write.
  for (int i = 0; i < json_spirit::MAX_DEPTH + 2; ++i) deep = Value(json_spirit::Array{deep});
  Object p;
  p.set("deep", deep);
  Servant_Task_Scheduler s("test.echo", 1024);
  ASSERT_TRUE(s.enqueue_task(task("deep", p), "o", 0, "l", ""));
  auto replies = run(s, 1);
  ASSERT_EQ(replies.size(), 1u);
  // The task fails before any servant process starts, and counts as one failed task.
  EXPECT_NE(error_message(replies[0]).find("not started: the task nests deeper"), std::string::npos)
      << error_message(replies[0]);
  EXPECT_EQ(s.failed(), 1u);
}

}  // namespace

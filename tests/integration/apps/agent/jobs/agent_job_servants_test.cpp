// Jobs whose tasks run in corvanta-servant processes, through a real agent:
// a run of echo tasks, owner and weight limits across two jobs, retries,
// servants that crash or hang, cancel, an agent killed under its servants,
// and no secret of a run in any file of the root.
#include "tests/integration/apps/agent/jobs/job_agent.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace job_test;
using Clock = std::chrono::steady_clock;

namespace {

int64_t now_us() {
  // Wall-clock microseconds, the same epoch as the start_us and end_us times the cancel test
  // compares them with.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result's tasks, in the order they were given.
const Array& tasks_of(const Object& status) {
  // Reaches result.test.tasks; throws from at if any level is missing, so call it only on a
  // finished status.
  return status.at("result").get_obj().at("test").get_obj().at("tasks").get_array();
}

// Serialises an object for failure messages.
std::string text(const Object& o) {
  return json_spirit::write(Value(o));
}

// Processes whose command line mentions needle (servants and starters of a
// root name its servant configuration).
std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> pids;
  DIR* d = opendir("/proc");
  // Without /proc the list is empty.
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for non-numeric entries such as self, which are skipped.
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = test_support::read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    // cmdline separates arguments with NUL bytes; turning them into spaces lets the needle match
    // across arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

}  // namespace

TEST(AgentJobServants, EchoTasksRunToCompletionWithTheirProgressAndResult) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  // Two workers run three echo tasks spread over two owners.
  std::string id = a.create("echoes", R"({"workers": 2, "tasks": [
      {"method": "test.echo", "id": "vm-1", "label": "one", "owner": "h1", "args": {"n": 1}},
      {"method": "test.echo", "id": "vm-2", "label": "two", "owner": "h1", "args": {"n": 2}},
      {"method": "test.echo", "id": "vm-3", "label": "three", "owner": "h2", "args": {"n": 3}}]})");
  a.run(id);
  Object s;
  ASSERT_TRUE(a.wait_end(id, &s)) << text(s);
  EXPECT_EQ(s.at("state").get_int(), STATE_COMPLETED) << text(s);
  const Object& test = s.at("result").get_obj().at("test").get_obj();
  EXPECT_EQ(test.at("succeeded").get_int(), 3);
  EXPECT_EQ(test.at("failed").get_int(), 0);
  std::map<int64_t, int> pids;
  for (auto& t : tasks_of(s)) {
    const Object& task = t.get_obj();
    EXPECT_EQ(task.at("code").get_int(), 0) << text(task);
    EXPECT_EQ(task.at("tries").get_int(), 1);
    // Counts tasks per servant pid; three distinct pids mean no servant process ran two tasks.
    ++pids[task.at("pid").get_int64()];
  }
  EXPECT_EQ(pids.size(), 3u) << "a fresh servant process per task";
  // Progress follows task order, with uuid taken from each task's id and name from its label.
  const Array& progress = s.at("progress").get_array();
  ASSERT_EQ(progress.size(), 3u);
  const char* names[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(progress[i].get_obj().at("uuid").get_str(), "vm-" + std::to_string(i + 1));
    EXPECT_EQ(progress[i].get_obj().at("name").get_str(), names[i]);
    EXPECT_EQ(progress[i].get_obj().at("state_name").get_str(), "COMPLETED");
  }
  // Each servant has its log under the state directory.
  struct stat st;
  EXPECT_EQ(stat((a.state_dir() + "/log/servant/test-" + id + ".log").c_str(), &st), 0);
}

TEST(AgentJobServants, OwnerAndWeightLimitsHoldAcrossTwoJobs) {
  Job_Agent a;
  // The weight-limit record: three slots for every job of the machine.
  std::string record(4096, '\0');
  int32_t limit = 3;
  memcpy(&record[0], &limit, sizeof limit);
  ASSERT_TRUE(a.root().write("var/opt/nexaris/corvanta/agent/weight-limit/cnware_limit_weight.lock",
                             record));
  ASSERT_TRUE(a.start()) << a.agent().log();
  // Builds comma-separated 0.3 s sleep tasks with id prefix plus index and owners alternating
  // prefix0 and prefix1; for weights {2, 1, 2} the tasks a0, a1, a2 get owners a0, a1, a0.
  auto tasks = [](const std::string& prefix, const std::vector<int>& weights) {
    std::string t;
    for (size_t i = 0; i < weights.size(); ++i)
      t += std::string(i ? "," : "") + R"({"method": "test.sleep", "args": {"seconds": 0.3},)" +
           R"("id": ")" + prefix + std::to_string(i) + R"(", "owner": ")" + prefix +
           std::to_string(i % 2) + R"(", "weight": )" + std::to_string(weights[i]) + "}";
    return t;
  };
  // owner_limit 1 allows one running task per owner within a job; weight_limit names the record
  // that both jobs share.
  std::string options = R"(, "workers": 4, "owner_limit": 1,
      "weight_limit": "cnware_limit_weight.lock"})";
  std::string first =
      a.create("first", R"({"tasks": [)" + tasks("a", {2, 1, 2, 1, 1, 1}) + "]" + options);
  std::string second =
      a.create("second", R"({"tasks": [)" + tasks("b", {1, 1, 1, 1, 2, 2}) + "]" + options);
  a.run(first);
  a.run(second);
  struct Span {
    int64_t start, end;
    int weight;
    std::string owner, job;
  };
  std::vector<Span> spans;
  for (auto& job : {first, second}) {
    Object s;
    ASSERT_TRUE(a.wait_end(job, &s, std::chrono::seconds(60))) << text(s);
    ASSERT_EQ(s.at("state").get_int(), STATE_COMPLETED) << text(s);
    for (auto& t : tasks_of(s)) {
      const Object& task = t.get_obj();
      spans.push_back(Span{task.at("start_us").get_int64(), task.at("end_us").get_int64(),
                           task.at("weight").get_int(), task.at("owner").get_str(), job});
    }
  }
  // At every start: the running weights of both jobs, and the tasks of the
  // same owner of one job.
  int most = 0;
  bool jobs_overlapped = false;
  // At each task's start, sums the weights of every task running then, in either job; a task runs
  // while start <= t < end, so the task itself is counted.
  for (auto& at : spans) {
    int weight = 0;
    for (auto& other : spans) {
      if (other.start > at.start || other.end <= at.start) continue;
      weight += other.weight;
      // Owners are compared only within one job, since the two jobs use different owner prefixes.
      if (&other != &at && other.job == at.job && other.owner == at.owner)
        ADD_FAILURE() << "owner " << at.owner << " ran two tasks at once";
      jobs_overlapped = jobs_overlapped || other.job != at.job;
    }
    EXPECT_LE(weight, limit) << "running weights at " << at.start;
    most = std::max(most, weight);
  }
  // A peak of at least 2 shows that tasks ran side by side at some point.
  EXPECT_GE(most, 2) << "the tasks never ran side by side";
  EXPECT_TRUE(jobs_overlapped) << "the two jobs never ran at once";
}

TEST(AgentJobServants, RetriesAreCountedAndSpaced) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  std::string counter = a.root().file("counter"), exhausted = a.root().file("exhausted");
  // retries 3 with interval 1 s; the task fails twice, succeeds on its third try and writes its
  // try count to counter.
  std::string id = a.create("retrying", R"({"retries": 3, "interval": 1, "tasks": [
      {"method": "test.fail_then_retry", "args": {"counter": ")" +
                                            counter + R"(", "failures": 2}}]})");
  a.run(id);
  Object s;
  ASSERT_TRUE(a.wait_end(id, &s)) << text(s);
  EXPECT_EQ(s.at("state").get_int(), STATE_COMPLETED) << text(s);
  const Object& task = tasks_of(s)[0].get_obj();
  EXPECT_EQ(task.at("tries").get_int(), 3);
  EXPECT_EQ(task.at("code").get_int(), 0);
  EXPECT_EQ(test_support::read_file(counter), "3\n");
  const Array& starts = task.at("starts").get_array();
  ASSERT_EQ(starts.size(), 3u);
  // Each try must start at least 1000000 microseconds, one interval, after the one before.
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i].get_int64() - starts[i - 1].get_int64(), 1000000)
        << "tries " << i - 1 << " and " << i << " closer than the interval";

  // Retries that run out fail the task, and so the run.
  std::string spent = a.create("spent", R"({"retries": 1, "tasks": [
      {"method": "test.fail_then_retry", "args": {"counter": ")" +
                                            exhausted + R"(", "failures": 5}}]})");
  a.run(spent);
  ASSERT_TRUE(a.wait_end(spent, &s)) << text(s);
  EXPECT_EQ(s.at("state").get_int(), STATE_ERROR);
  EXPECT_EQ(s.at("message").get_str(), "1 of 1 tasks failed");
  EXPECT_EQ(tasks_of(s)[0].get_obj().at("tries").get_int(), 2);
  EXPECT_EQ(s.at("progress").get_array()[0].get_obj().at("state_name").get_str(), "FAILED");
}

TEST(AgentJobServants, AServantThatDiesOrHangsIsAFailedTryAndTheJobGoesOn) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  // One worker: the crash and the hang come first, the echoes after them.
  std::string id = a.create("unlucky", R"({"workers": 1, "retries": 1, "time_limit": 1,
      "tasks": [{"method": "test.crash", "id": "crash"}, {"method": "test.hang", "id": "hang"},
                {"method": "test.echo", "id": "e1"}, {"method": "test.echo", "id": "e2"}]})");
  auto t0 = Clock::now();
  a.run(id);
  Object s;
  ASSERT_TRUE(a.wait_end(id, &s, std::chrono::seconds(60))) << text(s);
  // The hang is killed at its limit on each of its two tries.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(s.at("state").get_int(), STATE_ERROR);
  EXPECT_EQ(s.at("message").get_str(), "2 of 4 tasks failed");
  const Array& tasks = tasks_of(s);
  // The crash and the hang each record two tries and a non-empty error.
  for (int i : {0, 1}) {
    const Object& t = tasks[i].get_obj();
    EXPECT_EQ(t.at("tries").get_int(), 2) << text(t);
    EXPECT_FALSE(t.at("error").get_str().empty()) << text(t);
  }
  for (int i : {2, 3}) EXPECT_EQ(tasks[i].get_obj().at("code").get_int(), 0);
  const Array& progress = s.at("progress").get_array();
  EXPECT_EQ(progress[0].get_obj().at("state_name").get_str(), "FAILED");
  EXPECT_EQ(progress[1].get_obj().at("state_name").get_str(), "FAILED");
  EXPECT_EQ(progress[3].get_obj().at("state_name").get_str(), "COMPLETED");
}

TEST(AgentJobServants, CancelStartsNoNewTaskAndRunningServantsEnd) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  std::string tasks;
  for (int i = 0; i < 6; ++i)
    tasks += std::string(i ? "," : "") + R"({"method": "test.sleep", "args": {"seconds": 30}})";
  std::string id = a.create("cancelled", R"({"workers": 2, "tasks": [)" + tasks + "]}");
  a.run(id);
  // True when exactly two tasks report RUNNING, the worker count.
  auto two_running = [](const Object& s) {
    int running = 0;
    for (auto& m : s.at("progress").get_array())
      running += m.get_obj().at("state_name").get_str() == "RUNNING";
    return running == 2;
  };
  Object s;
  ASSERT_TRUE(a.wait_status(id, two_running, std::chrono::seconds(20), &s)) << text(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the servants are asleep
  // Taken before the cancel call, so any task start after it counts as a start after the cancel.
  int64_t cancelled_at = now_us();
  auto t0 = Clock::now();
  a.call("job.cancel", Object{{"id", Value(id)}});
  ASSERT_TRUE(a.wait_end(id, &s, std::chrono::seconds(20))) << text(s);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the servants saw the cancel";
  EXPECT_EQ(s.at("state").get_int(), STATE_CANCELED) << text(s);
  int ran = 0;
  for (auto& t : tasks_of(s)) {
    const Object& task = t.get_obj();
    // Tasks with no tries never started; the ones that ran must have started before the cancel and
    // ended within 3 s of it.
    if (task.at("tries").get_int() == 0) continue;
    ++ran;
    EXPECT_LT(task.at("start_us").get_int64(), cancelled_at) << "a task started after the cancel";
    EXPECT_TRUE(task.at("canceled").get_bool()) << text(task);
    EXPECT_LT(task.at("end_us").get_int64() - cancelled_at, 3000000) << text(task);
  }
  // Only the two tasks running at the cancel ran; the four others are SKIPPED.
  EXPECT_EQ(ran, 2);
  int skipped = 0;
  for (auto& m : s.at("progress").get_array())
    skipped += m.get_obj().at("state_name").get_str() == "SKIPPED";
  EXPECT_EQ(skipped, 4);

  // A servant that does not heed the cancel is killed after the grace.
  std::string hung = a.create("hung", R"({"kill_grace": 1, "tasks": [{"method": "test.hang"}]})");
  a.run(hung);
  auto one_running = [](const Object& s) {
    const auto& progress = s.at("progress").get_array();
    return !progress.empty() && progress[0].get_obj().at("state_name").get_str() == "RUNNING";
  };
  ASSERT_TRUE(a.wait_status(hung, one_running, std::chrono::seconds(20), &s)) << text(s);
  t0 = Clock::now();
  a.call("job.cancel", Object{{"id", Value(hung)}});
  ASSERT_TRUE(a.wait_end(hung, &s, std::chrono::seconds(20))) << text(s);
  // Within 6 s: the one-second grace plus the time to kill and record the end.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(6));
  EXPECT_EQ(s.at("state").get_int(), STATE_CANCELED) << text(s);
}

TEST(AgentJobServants, ServantsOfAKilledAgentStopAndItsRunIsMarkedAtTheNextStart) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  std::string id = a.create("orphaned", R"({"workers": 2, "tasks": [
      {"method": "test.sleep", "args": {"seconds": 60}},
      {"method": "test.sleep", "args": {"seconds": 60}}]})");
  a.run(id);
  Object s;
  ASSERT_TRUE(a.wait_status(
      id,
      [](const Object& s) {
        for (auto& m : s.at("progress").get_array())
          if (m.get_obj().at("state_name").get_str() != "RUNNING") return false;
        return true;
      },
      std::chrono::seconds(20), &s))
      << text(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SIGKILL gives the agent no chance to stop its servants.
  ASSERT_EQ(kill(a.agent().pid(), SIGKILL), 0);
  a.agent().stop();
  // The root's etc path appears only on command lines of processes belonging to this root, so
  // processes of other roots are not counted.
  std::string needle = a.root().path() + "/etc";
  EXPECT_FALSE(processes_naming(needle).empty()) << "the servants outlive their agent";

  // The restarted agent finds the run it left unfinished and marks it ERROR with a message
  // containing interrupted.
  ASSERT_TRUE(a.start()) << a.agent().log();
  s = a.status(id);
  EXPECT_EQ(s.at("state").get_int(), STATE_ERROR) << text(s);
  EXPECT_NE(s.at("message").get_str().find("interrupted"), std::string::npos);
  // The record reads ABORTING: the servants left over stop.
  auto t0 = Clock::now();
  // Polls in 50 ms steps, for at most 10 s, until the leftover servants are gone.
  while (!processes_naming(needle).empty() && Clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(processes_naming(needle).empty()) << "servants of the interrupted run still run";
}

TEST(AgentJobServants, NoSecretOfARunInAnyFileOfTheRoot) {
  const std::string secret = "S3cr3t-access-key-7f0c2e";
  // The extra agent.conf text adds the access key, so agent.conf is the one file skipped in the
  // scan below.
  Job_Agent a(", \"access_key\": \"" + secret + "\"");
  ASSERT_TRUE(a.start()) << a.agent().log();
  // with_access_key hands the key to the servants; the echo, crash and garbage tasks cover an
  // answer as well as failing servants.
  std::string id = a.create("secretive", R"({"with_access_key": true, "tasks": [
      {"method": "test.echo", "args": {"x": 1}}, {"method": "test.crash"},
      {"method": "test.garbage"}]})");
  a.run(id);
  Object s;
  ASSERT_TRUE(a.wait_end(id, &s)) << text(s);
  // The servants got the key (the echo answered with it); it stayed there.
  EXPECT_EQ(tasks_of(s)[0].get_obj().at("code").get_int(), 0);
  // The whole status reply, task results included, must not contain the key.
  EXPECT_EQ(text(s).find(secret), std::string::npos);
  a.agent().stop();  // logs and the store flushed
  namespace fs = std::filesystem;
  std::string conf = a.root().file("etc/opt/nexaris/corvanta/agent/agent.conf");
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(a.root().path())) {
    if (!e.is_regular_file() || e.path() == conf) continue;
    ++files;
    EXPECT_EQ(test_support::read_file(e.path()).find(secret), std::string::npos)
        << "the secret is in " << e.path();
  }
  // More than five files must be scanned, so a scan that found nothing cannot pass.
  EXPECT_GT(files, 5);
}

// Servant scheduler throughput: N test.echo tasks through
// Servant_Task_Scheduler (a fresh corvanta-servant per task, forked by the
// worker's servant starter) against a bare loop that starts /bin/true per
// task and waits for it (the limit of a process per task); also the
// scheduler with CORVANTA_SERVANT_STARTER=0 (the program started anew per
// task) and corvanta-servant started bare with no request (its own start-up). Each runs with W
// workers (threads, each starting one process at a time) and with 1 (the fixed cost of one task).
// The variants take turns in every round; medians of the rounds are printed.
//
//   servant_bench [--tasks N] [--workers W] [--rounds R] [--json]
#include "host/framework/servant_task_scheduler.h"
#include "json/lookup.h"
#include "tests/support/process.h"
#include "tests/support/servants/servant_conf.h"
#include "tests/support/temp_root.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts args tasks times, workers at once, waiting for each; seconds taken.
double bare_loop(const std::vector<std::string>& args, int tasks, int workers) {
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      test_support::Process_Options o;
      o.args = args;
      o.out = test_support::Output::DISCARD;
      o.err = test_support::Output::DISCARD;
      while (next.fetch_add(1) < tasks) {
        test_support::Spawned child;
        if (!test_support::spawn(o, child) || test_support::reap(child.pid) < 0) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  double s = seconds_since(start);
  if (failed) fprintf(stderr, "bare loop: %d processes failed\n", failed.load());
  return s;
}

// Runs tasks test.echo tasks through the scheduler; seconds taken.
double scheduler_run(const std::string& conf, int tasks, int workers, bool starter) {
  setenv("CORVANTA_SERVANT_STARTER", starter ? "1" : "0", 1);
  corvanta::Servant_Task_Scheduler s("test.echo", static_cast<size_t>(tasks));
  for (int i = 0; i < tasks; ++i) {
    json_spirit::Object p;
    p.set("n", i);
    s.enqueue_task(json_spirit::Value(p), "o", 0, "echo", "");
  }
  int ok = 0;
  auto start = Clock::now();
  s.activate(
      static_cast<size_t>(workers),
      [&](corvanta::Servant& servant, const json_spirit::Value&) {
        servant.reset("starter", conf, nullptr, nullptr, "bench");
        return true;
      },
      [&](const json_spirit::Object& reply) {
        if (reply.count("result")) ++ok;
        return 0;
      });
  s.wait();
  double secs = seconds_since(start);
  if (ok != tasks) fprintf(stderr, "scheduler: %d of %d tasks answered\n", ok, tasks);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  int tasks = 400, workers = 4, rounds = 3;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](int& v) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", argv[i]);
        exit(2);
      }
      v = atoi(argv[++i]);
    };
    if (!strcmp(argv[i], "--tasks"))
      value(tasks);
    else if (!strcmp(argv[i], "--workers"))
      value(workers);
    else if (!strcmp(argv[i], "--rounds"))
      value(rounds);
    else if (!strcmp(argv[i], "--json"))
      json = true;
    else {
      fprintf(stderr, "Usage: servant_bench [--tasks N] [--workers W] [--rounds R] [--json]\n");
      return 2;
    }
  }
  if (tasks < 1 || workers < 1 || rounds < 1) return 2;

  test_support::Temp_Root root("servant-bench");
  setenv("CORVANTA_ROOT", root.path().c_str(), 1);
  setenv("CORVANTA_SERVANT_PROGRAM", test_support::test_servant_program().c_str(), 1);
  setenv("CORVANTA_LOG_LEVEL", "warning", 1);
  std::string conf = test_support::write_test_servant_conf(root.path());
  if (conf.empty()) {
    fprintf(stderr, "cannot write the servant configuration\n");
    return 1;
  }
  const std::vector<std::string> bare = {"/bin/true"};
  // corvanta-servant with no request answers a parse error and exits.
  const std::vector<std::string> servant = {test_support::test_servant_program(), conf, "bare"};

  int single = std::max(20, tasks / 4);
  std::vector<double> bare_w, servant_w, sched_w, exec_w, bare_1, servant_1, sched_1, exec_1;
  for (int r = 0; r < rounds; ++r) {
    bare_w.push_back(tasks / bare_loop(bare, tasks, workers));
    sched_w.push_back(tasks / scheduler_run(conf, tasks, workers, true));
    exec_w.push_back(tasks / scheduler_run(conf, tasks, workers, false));
    servant_w.push_back(tasks / bare_loop(servant, tasks, workers));
    bare_1.push_back(1000 * bare_loop(bare, single, 1) / single);
    sched_1.push_back(1000 * scheduler_run(conf, single, 1, true) / single);
    exec_1.push_back(1000 * scheduler_run(conf, single, 1, false) / single);
    servant_1.push_back(1000 * bare_loop(servant, single, 1) / single);
  }
  double ratio = median(sched_w) / median(bare_w);
  if (json) {
    printf(
        "{\"tasks\":%d,\"workers\":%d,\"rounds\":%d,\"bare_per_s\":%.1f,\"scheduler_per_s\":%.1f,"
        "\"scheduler_exec_per_s\":%.1f,\"servant_bare_per_s\":%.1f,\"ratio\":%.3f,"
        "\"bare_ms\":%.3f,\"scheduler_ms\":%.3f,\"scheduler_exec_ms\":%.3f,"
        "\"servant_bare_ms\":%.3f}\n",
        tasks, workers, rounds, median(bare_w), median(sched_w), median(exec_w), median(servant_w),
        ratio, median(bare_1), median(sched_1), median(exec_1), median(servant_1));
  } else {
    printf("%d tasks, %d workers, medians of %d rounds\n", tasks, workers, rounds);
    printf("bare loop (/bin/true)            %8.1f tasks/s   1 worker: %6.3f ms/task\n",
           median(bare_w), median(bare_1));
    printf("corvanta-servant, no request     %8.1f tasks/s   1 worker: %6.3f ms/task\n",
           median(servant_w), median(servant_1));
    printf("scheduler, test.echo             %8.1f tasks/s   1 worker: %6.3f ms/task\n",
           median(sched_w), median(sched_1));
    printf("scheduler, no starter            %8.1f tasks/s   1 worker: %6.3f ms/task\n",
           median(exec_w), median(exec_1));
    printf("scheduler / bare loop: %.2f (goal >= 0.5): %s\n", ratio,
           ratio >= 0.5 ? "met" : "missed");
  }
  return 0;
}

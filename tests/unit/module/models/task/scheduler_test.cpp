/*
 * Tests Thread_Task_Scheduler on shared Item pointers. enqueue_task queues an item, optionally
 * with an owner, a number and a name. activate starts a given count of worker threads that call
 * one worker function per task, and wait blocks until the run ends and a debug summary line of
 * enqueued, succeeded, failed and pending counts is logged. The tests cover queue capacity, the
 * per-owner limit on concurrent tasks, retries with a pause, the stop callback, refused
 * activations and programming errors. Run_Log counts runs per item under a mutex, thread_count
 * counts the process's threads, and has_line matches log lines by two fixed pieces.
 */
#include "host/log_capture.h"
#include "module/models/task/thread_task_scheduler.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Item {
  int n = 0;
  std::string owner;
};
using Item_Ptr = std::shared_ptr<Item>;
using Scheduler = Thread_Task_Scheduler<Item>;

// Each thread of the process has an entry in /proc/self/task; skipping names that start with '.'
// drops "." and "..", and a directory that cannot be opened gives 0.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

Item_Ptr item(int n, const std::string& owner = std::string()) {
  auto p = std::make_shared<Item>();
  p->n = n;
  p->owner = owner;
  return p;
}

// Counts how often each item ran (and succeeded), safe from every worker.
struct Run_Log {
  std::mutex mutex;
  std::map<int, int> runs;
  void add(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    ++runs[n];
  }
  int of(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = runs.find(n);
    return it == runs.end() ? 0 : it->second;
  }
  size_t distinct() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size();
  }
};

// Enqueue error lines carry an id the test cannot predict, so a line is matched by the fixed text
// on either side of it.
bool has_line(const corvanta::Log_Capture& cap, const std::string& a, const std::string& b,
              int priority) {
  for (auto& l : cap.lines())
    if (l.priority == priority && l.text.find(a) != std::string::npos &&
        l.text.find(b) != std::string::npos)
      return true;
  return false;
}

}  // namespace

// With capacity 1024 the 1025th enqueue is refused and logged with count 0, since it never ran.
// Workers start only after enqueuing, and every queued task then runs exactly once.
TEST(Scheduler, RefusesTheTaskBeyondQueueCapacity) {
  corvanta::Log_Capture cap;
  Run_Log ran;
  Scheduler s(1024);
  for (int i = 1; i <= 1024; ++i)
    ASSERT_TRUE(
        s.enqueue_task(item(i), "owner" + std::to_string(i % 4), 1, "t" + std::to_string(i)));
  EXPECT_FALSE(s.enqueue_task(item(1025), "owner0", 1, "t1025"));
  EXPECT_TRUE(cap.contains("Failed to enqueue task, id: 1025, name: t1025, count: 0.\n", LM_ERROR))
      << cap.all();
  EXPECT_EQ(s.enqueued_count(), 1024u);

  ASSERT_TRUE(s.activate(4, [&](const Item_Ptr& p) {
    ran.add(p->n);
    return Task_Base::CODE_SUCCESS;
  }));
  ASSERT_TRUE(s.wait());
  EXPECT_EQ(s.succeeded_count(), 1024u);
  EXPECT_EQ(s.failed_count(), 0u);
  EXPECT_EQ(ran.distinct(), 1024u);
  EXPECT_EQ(ran.of(1025), 0);
  for (int i = 1; i <= 1024; ++i) ASSERT_EQ(ran.of(i), 1) << i;
  EXPECT_TRUE(cap.contains("Enqueued: 1024, succeeded: 1024, failed: 0, pending: 0.\n", LM_DEBUG));
}

// Owner "a" has 40 tasks and "b" and "c" have 12 each, with 4 workers and a limit of 2 per owner.
// "a" reaches 2 concurrent tasks but never 3, while "b" and "c" fill the other workers. The 15 ms
// sleep keeps tasks overlapping long enough to see the peaks.
TEST(Scheduler, OwnerLimitHoldsWhileOtherOwnersFillTheWorkers) {
  std::mutex mutex;
  std::map<std::string, int> running, peak;
  int running_all = 0, peak_all = 0;
  Scheduler s(1024);
  ASSERT_TRUE(s.enable_owner_limit(2));
  int n = 0;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.enqueue_task(item(++n, "a"), "a"));
  for (const char* owner : {"b", "c"})
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(s.enqueue_task(item(++n, owner), owner));

  ASSERT_TRUE(s.activate(4, [&](const Item_Ptr& p) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      peak[p->owner] = std::max(peak[p->owner], ++running[p->owner]);
      peak_all = std::max(peak_all, ++running_all);
    }
    std::this_thread::sleep_for(15ms);
    {
      std::lock_guard<std::mutex> lock(mutex);
      --running[p->owner];
      --running_all;
    }
    return Task_Base::CODE_SUCCESS;
  }));
  ASSERT_TRUE(s.wait());
  EXPECT_EQ(s.succeeded_count(), 64u);
  EXPECT_EQ(peak["a"], 2);  // reached, never exceeded
  EXPECT_LE(peak["b"], 2);
  EXPECT_LE(peak["c"], 2);
  EXPECT_EQ(peak_all, 4);  // the other owners used the remaining workers
}

// The pieces of one disk (one owner) start together as far as its limit and
// the workers allow: the first task waits for the second, and nothing
// completes meanwhile that would wake the dispatcher for another round.
TEST(Scheduler, TasksOfOneOwnerStartTogetherUpToItsLimit) {
  struct Case {
    int limit, workers, tasks, together;
  };
  // Case {3, 3, 5, 3}: three workers and a limit of 3 must run three tasks at once out of five.
  // Case {2, 4, 4, 2}: four workers, but the limit holds the peak at 2.
  for (const Case& c : {Case{2, 2, 2, 2}, Case{2, 4, 4, 2}, Case{3, 3, 5, 3}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", workers " << c.workers);
    std::mutex mutex;
    std::condition_variable cond;
    int running = 0, peak = 0;
    bool met = false;
    Scheduler s(1024);
    // With a 60 s poll interval, a dispatch round that hands out too few tasks would leave the
    // first ones waiting past their 20 s cap, so met stays false and the case fails instead of
    // passing through polling.
    s.set_poll_interval(60s);
    ASSERT_TRUE(s.enable_owner_limit(c.limit));
    for (int i = 0; i < c.tasks; ++i) ASSERT_TRUE(s.enqueue_task(item(i, "disk"), "disk"));
    ASSERT_TRUE(s.activate(c.workers, [&](const Item_Ptr&) {
      std::unique_lock<std::mutex> lock(mutex);
      peak = std::max(peak, ++running);
      // Once met is set it stays true, so the tasks that start afterwards pass straight through.
      if (running == c.together) met = true;
      cond.notify_all();
      // Far below the poll interval: only a round that handed out every
      // admissible task lets the first ones through.
      cond.wait_for(lock, 20s, [&] { return met; });
      --running;
      return Task_Base::CODE_SUCCESS;
    }));
    ASSERT_TRUE(s.wait());
    EXPECT_TRUE(met);
    EXPECT_EQ(c.together, peak);
    EXPECT_EQ(static_cast<unsigned>(c.tasks), s.succeeded_count());
  }
}

// The interval is in seconds, and each pause is measured from the end of one run to the start of
// the next. retries_asked of 100 means every run asks again. In the first case, limit 2 allows 2
// re-enqueues, so 3 runs happen before the task fails.
TEST(Scheduler, RetriesUpToTheLimitWithThePauseBetweenRuns) {
  struct Case {
    unsigned limit, interval;
    int retries_asked;  // runs that ask for a retry before the task succeeds
    int runs;
    unsigned succeeded, failed;
  };
  const Case cases[] = {
      {2, 1, 100, 3, 0, 1},  // always asks: limit + 1 runs, then failed
      {0, 1, 100, 1, 0, 1},  // no retry allowed
      {2, 0, 1, 2, 1, 0},    // one retry, then success (counted once)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", interval " + std::to_string(c.interval));
    corvanta::Log_Capture cap;
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
    Scheduler s(16);
    s.set_poll_interval(50ms);
    ASSERT_TRUE(s.enable_retry(c.limit, c.interval));
    ASSERT_TRUE(s.enqueue_task(item(1), "vol", 0, "r"));
    ASSERT_TRUE(s.activate(2, [&](const Item_Ptr&) {
      auto start = Clock::now();
      std::this_thread::sleep_for(5ms);
      std::lock_guard<std::mutex> lock(mutex);
      runs.push_back({start, Clock::now()});
      return int(runs.size()) <= c.retries_asked ? Task_Base::CODE_FAILED_RETRY
                                                 : Task_Base::CODE_SUCCESS;
    }));
    ASSERT_TRUE(s.wait());
    ASSERT_EQ(int(runs.size()), c.runs);
    for (size_t i = 1; i < runs.size(); ++i)
      EXPECT_GE(runs[i].first - runs[i - 1].second, std::chrono::seconds(c.interval)) << i;
    EXPECT_EQ(s.enqueued_count(), 1u);
    EXPECT_EQ(s.succeeded_count(), c.succeeded);
    EXPECT_EQ(s.failed_count(), c.failed);
    size_t retries = std::min(c.retries_asked, c.runs);
    // The "enqueuing again" line is logged for each run that asks for a retry, including one that
    // is then refused. For limit 2 that is min(100, 3) = 3 lines, while only 2 re-enqueues happen.
    EXPECT_EQ(cap.count(", enqueuing again.\n"), retries);
    // A refused retry is logged with a count equal to the runs made, limit + 1.
    if (c.failed) {
      EXPECT_TRUE(has_line(cap, "Failed to enqueue task, id: ",
                           "name: r, count: " + std::to_string(c.limit + 1) + ".\n", LM_ERROR))
          << cap.all();
    }
    EXPECT_TRUE(cap.contains("Enqueued: 1, succeeded: " + std::to_string(c.succeeded) +
                                 ", failed: " + std::to_string(c.failed) + ", pending: 0.\n",
                             LM_DEBUG));
  }
}

// 400 items over 5 owners with a limit of 2 and one retry with no pause. Every multiple of 3 (134
// items from 0 to 399) fails its first run, yet each item must still succeed exactly once.
TEST(Scheduler, EveryItemRunsToSuccessExactlyOnceUnderRetries) {
  Run_Log tried, done;
  Scheduler s(1024);
  ASSERT_TRUE(s.enable_owner_limit(2));
  ASSERT_TRUE(s.enable_retry(1, 0));
  const int N = 400;
  for (int i = 0; i < N; ++i)
    ASSERT_TRUE(s.enqueue_task(item(i), "vol" + std::to_string(i % 5), 0, "c" + std::to_string(i)));
  ASSERT_TRUE(s.activate(4, [&](const Item_Ptr& p) {
    tried.add(p->n);
    if (p->n % 3 == 0 && tried.of(p->n) == 1) return Task_Base::CODE_FAILED_RETRY;
    done.add(p->n);
    return Task_Base::CODE_SUCCESS;
  }));
  ASSERT_TRUE(s.wait());
  EXPECT_EQ(s.enqueued_count(), unsigned(N));
  EXPECT_EQ(s.succeeded_count(), unsigned(N));
  EXPECT_EQ(s.failed_count(), 0u);
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(done.of(i), 1) << i;
    ASSERT_EQ(tried.of(i), i % 3 == 0 ? 2 : 1) << i;
  }
}

// Four workers block until released, so exactly four tasks are out when the stop callback turns
// true. Their retries are refused after the stop and count as failed, which leaves 100 − 4 = 96
// pending.
TEST(Scheduler, StopPredicateEndsDispatchAndLetsRunningTasksFinish) {
  corvanta::Log_Capture cap;
  std::mutex mutex;
  std::condition_variable cond;
  int running = 0;
  bool stop = false, stop_seen = false, release = false;
  std::atomic<int> started{0}, finished{0};
  Scheduler s(1024);
  s.set_poll_interval(50ms);
  ASSERT_TRUE(s.register_stop_callback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (stop) stop_seen = true;
    cond.notify_all();
    return stop;
  }));
  const int N = 100;
  for (int i = 0; i < N; ++i) ASSERT_TRUE(s.enqueue_task(item(i), "vol" + std::to_string(i % 4)));
  ASSERT_TRUE(s.activate(4, [&](const Item_Ptr&) {
    ++started;
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    cond.notify_all();
    cond.wait(lock, [&] { return release; });
    ++finished;
    return Task_Base::CODE_FAILED_RETRY;  // asks again, after the stop
  }));
  {
    // Every worker busy, then the job is cancelled while they still run.
    std::unique_lock<std::mutex> lock(mutex);
    // Setting the stop only once all four workers are busy lets started == 4 prove that nothing
    // was handed out afterwards.
    ASSERT_TRUE(cond.wait_for(lock, 5s, [&] { return running == 4; }));
    stop = true;
    // Releasing only after the callback has returned true ensures the stop is seen while the four
    // tasks still run.
    ASSERT_TRUE(cond.wait_for(lock, 5s, [&] { return stop_seen; }));
    release = true;
    cond.notify_all();
  }
  ASSERT_TRUE(s.wait());
  // Nothing was handed out after the stop, the running tasks ran to their
  // end, and their retries were refused.
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(s.succeeded_count(), 0u);
  EXPECT_EQ(s.failed_count(), 4u);
  EXPECT_TRUE(cap.contains("Enqueued: 100, succeeded: 0, failed: 4, pending: 96.\n", LM_DEBUG))
      << cap.all();
  // After the stop, enqueue_task refuses new tasks.
  EXPECT_FALSE(s.enqueue_task(item(N), "vol0"));  // stopped: nothing more is admitted
}

// The job is cancelled while tasks keep completing: the next round, on
// whichever thread, sees it; no poll interval passes.
TEST(Scheduler, StopPredicateTurningTrueMidRunStopsAtTheNextRound) {
  // started_at_stop records how many tasks had started the first time the callback returned true,
  // and -1 means it never did.
  std::atomic<int> started{0}, finished{0}, started_at_stop{-1};
  std::atomic<bool> cancelled{false};
  Scheduler s(1024);  // default poll interval
  ASSERT_TRUE(s.register_stop_callback([&] {
    if (!cancelled) return false;
    int unset = -1;
    // The exchange from -1 succeeds only once, so later calls of the callback keep the first
    // count.
    started_at_stop.compare_exchange_strong(unset, started.load());
    return true;
  }));
  const int N = 200;
  for (int i = 0; i < N; ++i) ASSERT_TRUE(s.enqueue_task(item(i), "vol" + std::to_string(i % 8)));
  auto t0 = Clock::now();
  ASSERT_TRUE(s.activate(4, [&](const Item_Ptr&) {
    if (++started == 20) cancelled = true;
    std::this_thread::sleep_for(2ms);
    ++finished;
    return Task_Base::CODE_SUCCESS;
  }));
  ASSERT_TRUE(s.wait());
  // Three seconds is far below what waiting out the default poll interval would take, so the stop
  // must be seen at a round.
  EXPECT_LT(Clock::now() - t0, 3s);
  ASSERT_GE(started_at_stop.load(), 20);
  // Only tasks already handed out (at most one per worker) start afterwards.
  EXPECT_LE(started.load(), started_at_stop.load() + 4);
  EXPECT_EQ(finished.load(), started.load());
  EXPECT_EQ(s.succeeded_count(), unsigned(started.load()));
}

// A zero thread count is refused before anything is set up: no thread is started, the task does
// not run, and an emergency line names the failed condition.
TEST(Scheduler, ActivateWithZeroThreadsFailsAndStartsNothing) {
  corvanta::Log_Capture cap;
  Run_Log ran;
  Scheduler s(16);
  ASSERT_TRUE(s.enqueue_task(item(1)));
  auto fn = [&](const Item_Ptr& p) {
    ran.add(p->n);
    return Task_Base::CODE_SUCCESS;
  };
  int before = thread_count();
  EXPECT_FALSE(s.activate(0, fn));
  EXPECT_EQ(thread_count(), before);
  EXPECT_TRUE(has_line(cap, "Unexpected error in ", ", n_worker_threads(0) < 1:\n", LM_EMERGENCY))
      << cap.all();
  EXPECT_EQ(ran.of(1), 0);
  // Nothing was set up, so a correct activation still works.
  ASSERT_TRUE(s.activate(2, fn));
  ASSERT_TRUE(s.wait());
  EXPECT_EQ(ran.of(1), 1);
}

// Workers of the first activation block on release, so the second activate comes while the run is
// still going. It must add no thread and never call its function, while the first function runs
// all three tasks.
TEST(Scheduler, SecondActivateIsRefused) {
  corvanta::Log_Capture cap;
  std::mutex mutex;
  std::condition_variable cond;
  bool release = false;
  std::atomic<int> first{0}, second{0};
  Scheduler s(16);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.enqueue_task(item(i), "o" + std::to_string(i)));
  ASSERT_TRUE(s.activate(2, [&](const Item_Ptr&) {
    ++first;
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return release; });
    return Task_Base::CODE_SUCCESS;
  }));
  int threads = thread_count();
  EXPECT_FALSE(s.activate(4, [&](const Item_Ptr&) {
    ++second;
    return Task_Base::CODE_SUCCESS;
  }));
  EXPECT_EQ(thread_count(), threads);
  EXPECT_TRUE(has_line(cap, "Unexpected error in ", ", worker_ is true:\n", LM_EMERGENCY));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cond.notify_all();
  ASSERT_TRUE(s.wait());
  EXPECT_EQ(first.load(), 3);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(s.succeeded_count(), 3u);
}

// With nothing queued, activate and wait return well before the default poll interval, and the
// summary line shows all zeros.
TEST(Scheduler, NoTaskReturnsAtOnce) {
  corvanta::Log_Capture cap;
  Scheduler s(16);  // default poll interval: a sleep would show
  auto t0 = Clock::now();
  ASSERT_TRUE(s.activate(4, [](const Item_Ptr&) { return Task_Base::CODE_SUCCESS; }));
  ASSERT_TRUE(s.wait());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(cap.contains("Enqueued: 0, succeeded: 0, failed: 0, pending: 0.\n", LM_DEBUG));
  EXPECT_TRUE(s.wait());  // waiting again returns at once
}

// The last completion wakes the dispatcher, which ends the run: a missed
// wake-up would cost a whole poll interval.
TEST(Scheduler, CompletionWakesTheDispatcher) {
  std::atomic<int> ran{0};
  Scheduler s(1024);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.enqueue_task(item(i), "vol"));
  auto t0 = Clock::now();
  ASSERT_TRUE(s.activate(4, [&](const Item_Ptr&) {
    ++ran;
    return Task_Base::CODE_SUCCESS;
  }));
  ASSERT_TRUE(s.wait());
  EXPECT_LT(Clock::now() - t0, 3s);  // the dispatcher's longest sleep
  EXPECT_EQ(ran.load(), 200);
}

// Each refused call logs an emergency line naming the condition that failed: a null item, a limit
// of 0, a null strategy and an empty worker function. None of them enqueues anything.
TEST(Scheduler, ProgrammingErrorsAreRefused) {
  corvanta::Log_Capture cap;
  Scheduler s(16);
  EXPECT_FALSE(s.enqueue_task(nullptr, "vol"));
  EXPECT_FALSE(s.enable_owner_limit(0));
  Queue_Strategy_Impl strategy;
  EXPECT_FALSE(strategy.add_strategy(nullptr));
  EXPECT_FALSE(s.activate(1, Scheduler::Worker_Function()));
  for (const char* text : {", params is NULL:\n", ", limit_per_owner(0) < 1:\n",
                           ", strategy is NULL:\n", ", worker is false:\n"})
    EXPECT_TRUE(has_line(cap, "Unexpected error in ", text, LM_EMERGENCY)) << text;
  EXPECT_EQ(s.enqueued_count(), 0u);
}

// An exception from the worker counts only its own task as failed and logs an error line with the
// task name and the exception text, while the other task still succeeds.
TEST(Scheduler, ThrowingWorkerCountsAsFailed) {
  corvanta::Log_Capture cap;
  Scheduler s(16);
  ASSERT_TRUE(s.enqueue_task(item(1), "vol", 0, "x"));
  ASSERT_TRUE(s.enqueue_task(item(2), "vol", 0, "y"));
  ASSERT_TRUE(s.activate(2, [](const Item_Ptr& p) -> Task_Base::Error {
    if (p->n == 1) throw std::runtime_error("device gone");
    return Task_Base::CODE_SUCCESS;
  }));
  ASSERT_TRUE(s.wait());
  EXPECT_EQ(s.failed_count(), 1u);
  EXPECT_EQ(s.succeeded_count(), 1u);
  EXPECT_TRUE(has_line(cap, "name: x", "device gone", LM_ERROR)) << cap.all();
}

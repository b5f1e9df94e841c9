// Scheduler throughput: many short tasks over a few owners on a small pool.
// Prints the run's wall time against the ideal (total work / workers), both
// for the nominal work (tasks x task time) and for the work the tasks really
// took (a sleep overshoots), and the same from the first task's start on
// (after the first round).
//
//   scheduler_bench [--tasks N] [--owners N] [--workers N] [--task-us N] [--json]
#include "module/models/task/thread_task_scheduler.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady_clock span to fractional seconds through duration<double>; for example, 1500
// ms gives 1.5.
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The payload each task carries; n holds the task's index, and the task function never reads it.
struct Chunk {
  int n;
};

}  // namespace

int main(int argc, char** argv) {
  // With these defaults, 10000 tasks of 1000 us on 4 workers give an ideal nominal time of 10000 *
  // 1000 / 1e6 / 4 = 2.5 s.
  int tasks = 10000, owners = 8, workers = 4, task_us = 1000;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    // Reads the next argument into v and advances i so the loop skips it; a missing value exits
    // with 2, and atoi turns non-numeric text into 0.
    auto next = [&](int& v) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s needs a value\n", argv[i]);
        exit(2);
      }
      v = atoi(argv[++i]);
    };
    if (!strcmp(argv[i], "--tasks"))
      next(tasks);
    else if (!strcmp(argv[i], "--owners"))
      next(owners);
    else if (!strcmp(argv[i], "--workers"))
      next(workers);
    else if (!strcmp(argv[i], "--task-us"))
      next(task_us);
    else if (!strcmp(argv[i], "--json"))
      json = true;
    else {
      fprintf(stderr, "usage: %s [--tasks N] [--owners N] [--workers N] [--task-us N] [--json]\n",
              argv[0]);
      return 2;
    }
  }
  // A task_us of 0 passes this check, so tasks can be run with no sleep at all.
  if (tasks < 1 || owners < 1 || workers < 1 || task_us < 0) {
    fprintf(stderr, "tasks, owners and workers must be at least 1\n");
    return 2;
  }

  Thread_Task_Scheduler<Chunk> scheduler(tasks);
  // Every task is enqueued before t0, so the timing covers only running; owners cycle by i %
  // owners, for example task 10 with 8 owners goes to "vol2".
  for (int i = 0; i < tasks; ++i)
    if (!scheduler.enqueue_task(std::make_shared<Chunk>(Chunk{i}),
                                "vol" + std::to_string(i % owners), 1,
                                "chunk" + std::to_string(i))) {
      fprintf(stderr, "enqueue of task %d refused\n", i);
      return 1;
    }

  // Sums every task's measured duration; it is atomic because workers add to it at the same time.
  std::atomic<long long> work_ns{0};
  std::mutex first_mutex;
  // The zero time_point marks "unset"; the first task to take first_mutex replaces it with its own
  // start.
  Clock::time_point first_start{};
  const auto task_time = std::chrono::microseconds(task_us);

  const auto t0 = Clock::now();
  // Each task sleeps task_time and adds how long it really took, which can exceed task_time
  // because a sleep overshoots.
  bool ok = scheduler.activate(workers, [&](const std::shared_ptr<Chunk>&) {
    auto start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(first_mutex);
      if (first_start == Clock::time_point{}) first_start = start;
    }
    std::this_thread::sleep_for(task_time);
    work_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return Task_Base::CODE_SUCCESS;
  });
  // If activate or wait fails, the run ends with exit 1 before any figure is computed.
  if (!ok || !scheduler.wait()) {
    fprintf(stderr, "scheduler failed to run\n");
    return 1;
  }
  const auto t1 = Clock::now();

  const double wall = seconds(t1 - t0);
  // Leaves out the stretch from t0 to the first task's start, the hand-off before the first round.
  const double wall_after_first = seconds(t1 - first_start);
  const double ideal_nominal = double(tasks) * task_us / 1e6 / workers;
  const double ideal_measured = double(work_ns.load()) / 1e9 / workers;
  // For example, a wall of 2.75 s against an ideal of 2.5 s gives +10.0.
  const double over_nominal = (wall / ideal_nominal - 1) * 100;
  // Measured against the measured ideal, so both the sleep overshoot and the start-up drop out.
  const double over_measured = (wall_after_first / ideal_measured - 1) * 100;
  // Also decides the exit status at the end.
  const unsigned succeeded = scheduler.succeeded_count();
  // Mean time a worker slot stood idle between two tasks (hand-off cost).
  const double idle_gap_us = (wall_after_first * workers - work_ns.load() / 1e9) / tasks * 1e6;

  // A single JSON object line with the same figures as the text output.
  if (json) {
    printf(
        "{\"tasks\": %d, \"owners\": %d, \"workers\": %d, \"task_us\": %d, \"succeeded\": %u, "
        "\"wall_s\": %.3f, \"wall_after_first_round_s\": %.3f, \"ideal_nominal_s\": %.3f, "
        "\"ideal_measured_s\": %.3f, \"over_nominal_pct\": %.1f, \"over_measured_pct\": %.1f, "
        "\"idle_gap_us\": %.0f}\n",
        tasks, owners, workers, task_us, succeeded, wall, wall_after_first, ideal_nominal,
        ideal_measured, over_nominal, over_measured, idle_gap_us);
  } else {
    printf("%d tasks of %d us over %d owners, %d workers: %u succeeded\n", tasks, task_us, owners,
           workers, succeeded);
    printf("wall time                   %8.3f s\n", wall);
    printf("ideal (nominal work)        %8.3f s   wall is %+.1f %%\n", ideal_nominal, over_nominal);
    printf("wall after the first round  %8.3f s\n", wall_after_first);
    printf("ideal (measured task time)  %8.3f s   wall after first round is %+.1f %%\n",
           ideal_measured, over_measured);
    printf("idle gap per task and worker %7.0f us\n", idle_gap_us);
  }
  // Exits with 0 only when every enqueued task was counted as succeeded.
  return succeeded == unsigned(tasks) ? 0 : 1;
}

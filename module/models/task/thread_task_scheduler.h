// Thread_Task_Scheduler<P>: runs a worker function over items of type P
// (disk chunks, disk pieces) on a pool of threads, with a queue capacity,
// optional per-owner running limits, bounded retries with a minimum pause
// between runs, and an optional stop predicate.
//
// Use from one owning thread: construct, configure, enqueue every item,
// activate once, wait, destroy. The worker function runs on up to
// n_worker_threads threads at once without any scheduler lock held, so it
// must be thread-safe. The run's outcome is read from the counters (or the
// caller's own bookkeeping in the worker function).
#pragma once

#include "module/models/task/details/owner_limit_queue_strategy.h"
#include "module/models/task/details/queue_strategy.h"
#include "module/models/task/details/retry_limit_queue_strategy.h"
#include "module/models/task/details/task_strategy_scheduler.h"
#include "module/models/task/details/task_worker.h"
#include "module/models/task/task_base.h"

#include "host/log.h"
#include "module/velo/check.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

template <typename P>
class Thread_Task_Scheduler {
 public:
  using Params_Ptr = std::shared_ptr<P>;
  using Worker_Function = std::function<Task_Base::Error(const Params_Ptr&)>;

  // At most queue_capacity tasks wait at once; more are refused.
  explicit Thread_Task_Scheduler(int queue_capacity) {
    scheduler_.strategy().reset_enqueue_limit(queue_capacity);
  }
  // Waits for a run still going; the worker function outlives it.
  ~Thread_Task_Scheduler() { scheduler_.wait(); }
  Thread_Task_Scheduler(const Thread_Task_Scheduler&) = delete;
  Thread_Task_Scheduler& operator=(const Thread_Task_Scheduler&) = delete;

  // At most limit_per_owner tasks of one owner run at once.
  bool enable_owner_limit(int limit_per_owner) {
    if (!VELO_CHECK_GE(limit_per_owner, 1)) return false;
    return scheduler_.add_strategy(
        std::make_shared<Owner_Limit_Queue_Strategy>(static_cast<unsigned>(limit_per_owner)));
  }

  // A task that asks for a retry runs at most retry_times more times, each
  // run at least interval seconds after the previous one ended.
  bool enable_retry(unsigned retry_times, unsigned interval) {
    return scheduler_.add_strategy(
        std::make_shared<Retry_Limit_Queue_Strategy>(retry_times, interval));
  }

  // No task is handed out once this returns true. Polled once per round,
  // under the scheduler's lock, on the dispatcher or a worker thread; it must
  // not call into the scheduler.
  bool register_stop_callback(std::function<bool()> predicate) {
    return scheduler_.register_stop_callback(std::move(predicate));
  }

  bool enqueue_task(const Params_Ptr& params, const std::string& owner = std::string(),
                    int weight = 0, const std::string& name = std::string(),
                    const std::string& uuid = std::string()) {
    if (!VELO_CHECK_NOTNULL(params)) return false;
    auto task = std::make_shared<Thread_Task_Impl>(*this, params);
    task->weight(weight);
    if (!owner.empty()) task->owner(owner);
    if (!name.empty()) task->name(name);
    if (!uuid.empty()) task->uuid(uuid);
    return scheduler_.enqueue_task(task);
  }

  // Starts n_worker_threads workers and the dispatcher; once only.
  bool activate(int n_worker_threads, Worker_Function worker) {
    if (!VELO_CHECK_GE(n_worker_threads, 1)) return false;
    if (!VELO_CHECK_FALSE(worker_)) return false;
    if (!VELO_CHECK_TRUE(worker)) return false;
    worker_ = std::move(worker);
    scheduler_.strategy().reset_dequeue_limit(n_worker_threads);
    if (!scheduler_.worker().activate(n_worker_threads)) {
      VLOG_ERROR("Failed to activate thread pool worker, errno=%d.\n", errno);
      return false;
    }
    if (!scheduler_.activate()) {
      VLOG_ERROR("Failed to activate thread pool scheduler, errno=%d.\n", errno);
      scheduler_.worker().stop();
      return false;
    }
    return true;
  }

  // Blocks until the dispatcher has ended; true when the wait succeeded.
  bool wait() { return scheduler_.wait(); }

  unsigned enqueued_count() const { return scheduler_.enqueued_count(); }
  unsigned succeeded_count() const { return scheduler_.succeeded_count(); }
  unsigned failed_count() const { return scheduler_.failed_count(); }

  // Shortens the dispatcher's longest sleep between rounds (tests only).
  void set_poll_interval(std::chrono::milliseconds interval) {
    scheduler_.set_poll_interval(interval);
  }

 private:
  class Thread_Task_Impl : public Thread_Task {
   public:
    Thread_Task_Impl(Thread_Task_Scheduler& self, Params_Ptr params)
        : self_(self), params_(std::move(params)) {}
    Error call() override { return self_.worker_(params_); }

   private:
    Thread_Task_Scheduler& self_;
    Params_Ptr params_;
  };

  Worker_Function worker_;
  Task_Strategy_Scheduler<Thread_Task, Thread_Task_Worker, Queue_Strategy_Impl> scheduler_;
};

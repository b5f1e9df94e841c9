// Task_Strategy_Scheduler: the dispatcher. Tasks wait in one priority queue
// per owner (smallest id first); one dispatcher thread hands them to the
// worker pool in rounds, as the strategy allows, and puts back the tasks that
// ask for a retry. A round visits the owners one task each, again and again
// until a visit hands out nothing: every free worker gets a task at once
// (several of one owner when its limit allows) and owners take turns.
//
// After each round the dispatcher sleeps until a task completes or the poll
// interval passes. Completions are counted under mutex_, which the dispatcher
// holds from the start of a round until it sleeps, so no completion is
// missed. A completion also runs a round itself, on the worker thread, so the
// freed worker gets its next task without a thread switch; the dispatcher
// still decides when the run ends. The stop predicate is polled once per
// round, whichever thread runs it.
//
// Thread-safe. mutex_ guards the owner queues, the id counter and every
// strategy call; the strategy's own mutex is taken inside it, never around it.
// The stop predicate runs under mutex_, on the dispatcher or a worker thread,
// and must not call back into the scheduler.
#pragma once

#include "host/log.h"
#include "module/models/task/details/queue_strategy.h"
#include "module/velo/check.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

template <typename Task, typename Worker, typename Strategy>
class Task_Strategy_Scheduler {
 public:
  using Task_Ptr = std::shared_ptr<Task>;
  static_assert(std::is_same<Task_Ptr, typename Worker::Task_Ptr>::value,
                "the worker pool runs the scheduler's task type");

  // Longest sleep of the dispatcher between two rounds.
  static constexpr std::chrono::milliseconds POLL_INTERVAL{3000};

  Task_Strategy_Scheduler() {
    worker_.register_callback([this](const Task_Ptr& task) { complete_callback(task); });
  }
  // Waits for the dispatcher (which stops the worker pool) to end.
  ~Task_Strategy_Scheduler() { wait(); }
  Task_Strategy_Scheduler(const Task_Strategy_Scheduler&) = delete;
  Task_Strategy_Scheduler& operator=(const Task_Strategy_Scheduler&) = delete;

  // Admits a task (new id, strategy admission); false when refused.
  bool enqueue_task(const Task_Ptr& task) {
    if (!VELO_CHECK_NOTNULL(task)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enqueue_task_i(task, false)) return false;
    ++enqueued_count_;
    return true;
  }

  // Called by the worker pool, on the worker thread, when a task has run.
  void complete_callback(const Task_Ptr& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    strategy_.notify_finished(*task);
    switch (task->error()) {
      case Task_Base::CODE_SUCCESS:
        ++succeeded_count_;
        VLOG_DEBUG("Task succeeded, id: %d, name: %s, count: %d.\n", task->id(),
                   task->name().c_str(), static_cast<int>(task->enqueued_count()));
        break;
      case Task_Base::CODE_FAILED_RETRY:
        VLOG_DEBUG("Task failed, id: %d, name: %s, count: %d, enqueuing again.\n", task->id(),
                   task->name().c_str(), static_cast<int>(task->enqueued_count()));
        if (!enqueue_task_i(task, false)) ++failed_count_;
        break;
      default:  // CODE_FAILED, or a value outside the enumeration
        ++failed_count_;
        VLOG_DEBUG("Task failed, id: %d, name: %s, count: %d.\n", task->id(), task->name().c_str(),
                   static_cast<int>(task->enqueued_count()));
        break;
    }
    // The freed worker is refilled at once by a round on this thread, so a
    // short task does not wait for the dispatcher to be scheduled.
    if (!stopped() && strategy_.task_enqueued_count() > 0) dispatch_round();
    // Counted under mutex_, so a dispatcher between its round and its sleep
    // sees it; the signal itself needs no lock (only the dispatcher waits).
    ++completions_;
    lock.unlock();
    avail_cond_.notify_one();
  }

  // True once stopped; otherwise asks the stop predicate, if any, and keeps a
  // positive answer.
  bool stopped() {
    if (stopped_) return true;
    std::function<bool()> predicate;
    {
      std::lock_guard<std::mutex> lock(callback_mutex_);
      predicate = stop_callback_;
    }
    if (!predicate || !predicate()) return false;
    stopped_ = true;
    return true;
  }

  bool register_stop_callback(std::function<bool()> predicate) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    stop_callback_ = std::move(predicate);
    return true;
  }

  // Called on the dispatcher thread once the pool has stopped.
  bool register_exit_callback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    exit_callback_ = std::move(callback);
    return true;
  }

  // Adds a rule to the strategy (under mutex_, so also safe while running).
  bool add_strategy(std::shared_ptr<Queue_Strategy> strategy) {
    std::lock_guard<std::mutex> lock(mutex_);
    return strategy_.add_strategy(std::move(strategy));
  }

  Worker& worker() { return worker_; }
  Strategy& strategy() { return strategy_; }

  // Shortens the dispatcher's longest sleep (tests); call before activate().
  void set_poll_interval(std::chrono::milliseconds interval) { poll_interval_ = interval; }

  // Starts the dispatcher thread; false with errno set when it cannot start.
  bool activate() {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!VELO_CHECK_FALSE(thread_.joinable())) return false;
    try {
      thread_ = std::thread([this] { svc(); });
    } catch (const std::system_error& e) {
      errno = e.code().value();
      return false;
    }
    return true;
  }

  // Blocks until the dispatcher thread has ended (at once if it never ran).
  bool wait() {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (!thread_.joinable()) return true;
    try {
      thread_.join();
    } catch (const std::system_error& e) {
      errno = e.code().value();
      return false;
    }
    return true;
  }

  unsigned enqueued_count() const { return enqueued_count_; }
  unsigned succeeded_count() const { return succeeded_count_; }
  unsigned failed_count() const { return failed_count_; }

 private:
  struct Later_Id {
    bool operator()(const Task_Ptr& a, const Task_Ptr& b) const { return a->id() > b->id(); }
  };
  using Owner_Queue = std::priority_queue<Task_Ptr, std::vector<Task_Ptr>, Later_Id>;

  // Caller holds mutex_. A silent enqueue puts back a task that was taken out
  // but may not run yet: no admission check, no counting, just a new id.
  bool enqueue_task_i(const Task_Ptr& task, bool silence) {
    if (stopped_) return false;
    task->id(static_cast<int>(++id_));
    if (!silence) {
      task->error(Task_Base::CODE_SUCCESS);
      if (!strategy_.enqueue_able(*task)) {
        VLOG_ERROR("Failed to enqueue task, id: %d, name: %s, count: %d.\n", task->id(),
                   task->name().c_str(), static_cast<int>(task->enqueued_count()));
        return false;
      }
      strategy_.notify_enqueued(*task);
      VLOG_DEBUG("Enqueueing task, id: %d, name: %s, owner: %s, count: %d.\n", task->id(),
                 task->name().c_str(), task->owner().c_str(),
                 static_cast<int>(task->enqueued_count()));
    }
    queue_[task->owner()].push(task);
    return true;
  }

  // Caller holds mutex_. Hands out tasks until the strategy admits no more.
  void dispatch_round() {
    while (dispatch_pass() > 0) {
    }
  }

  // Caller holds mutex_. Visits the owners in ascending order and hands out
  // at most the top task of each; the number handed out.
  int dispatch_pass() {
    int handed = 0;
    for (auto it = queue_.begin(); it != queue_.end();) {
      Owner_Queue& tasks = it->second;
      if (tasks.empty()) {
        it = queue_.erase(it);
        continue;
      }
      Task_Ptr task = tasks.top();
      if (strategy_.dequeue_able(*task)) {
        tasks.pop();
        if (strategy_.call_able(*task)) {
          strategy_.notify_dequeued(*task);
          if (worker_.enqueue(task)) {
            ++handed;
          } else {
            VLOG_ERROR("Failed to enqueue task to worker, id: %d, name: %s, count: %d.\n",
                       task->id(), task->name().c_str(), static_cast<int>(task->enqueued_count()));
            task->error(Task_Base::CODE_FAILED);
            strategy_.notify_finished(*task);
          }
        } else {
          strategy_.notify_break(*task);
          enqueue_task_i(task, true);
        }
      }
      ++it;
    }
    return handed;
  }

  bool idle() const {
    return strategy_.task_enqueued_count() <= 0 && strategy_.task_dequeued_count() < 1;
  }

  void svc() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopped() || idle()) break;
      if (strategy_.task_enqueued_count() > 0) dispatch_round();
      if (idle()) continue;
      const unsigned long seen = completions_;
      avail_cond_.wait_for(lock, poll_interval_, [&] { return completions_ != seen; });
    }
    // From here on nothing is admitted: not a late task from outside, not a
    // retry of a task still running. What still waits is dropped.
    stopped_ = true;
    queue_.clear();
    lock.unlock();

    // Every task already handed out runs before the pool's threads end.
    worker_.stop();
    std::vector<Task_Ptr> left = worker_.clear();
    lock.lock();
    for (auto& task : left) {
      task->error(Task_Base::CODE_FAILED);
      strategy_.notify_finished(*task);
    }
    while (strategy_.task_dequeued_count() >= 1) avail_cond_.wait_for(lock, poll_interval_);
    lock.unlock();

    std::function<void()> on_exit;
    {
      std::lock_guard<std::mutex> callback_lock(callback_mutex_);
      on_exit = exit_callback_;
    }
    if (on_exit) on_exit();
    const unsigned enqueued = enqueued_count_, succeeded = succeeded_count_, failed = failed_count_;
    VLOG_DEBUG("Enqueued: %u, succeeded: %u, failed: %u, pending: %u.\n", enqueued, succeeded,
               failed, enqueued - succeeded - failed);
    stopped_ = true;
  }

  unsigned id_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<unsigned> enqueued_count_{0};
  std::atomic<unsigned> succeeded_count_{0};
  std::atomic<unsigned> failed_count_{0};
  std::function<bool()> stop_callback_;
  std::function<void()> exit_callback_;
  std::mutex mutex_;
  std::condition_variable avail_cond_;
  std::map<std::string, Owner_Queue> queue_;
  Worker worker_;
  Strategy strategy_;

  std::mutex callback_mutex_;      // guards the two callbacks
  unsigned long completions_ = 0;  // under mutex_; tells a completion from a time-out
  std::chrono::milliseconds poll_interval_ = POLL_INTERVAL;
  std::mutex thread_mutex_;  // guards thread_ (activate, wait)
  std::thread thread_;
};

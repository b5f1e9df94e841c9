// Task_Worker: a pool of threads reading one blocking FIFO queue of tasks.
// Each task taken is marked running and given to the per-task step, which
// Thread_Task_Worker supplies: run the task, keep its result, report it to the
// completion callback (on the worker thread).
//
// stop() puts EMPTY behind everything queued, so every task already queued
// still runs, then joins the threads. Thread-safe, except that activate(),
// stop() and register_callback() belong to the owning (dispatching) thread.
#pragma once

#include "module/models/task/details/basic_task.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Task_Worker {
 public:
  using Task_Ptr = std::shared_ptr<Thread_Task>;
  using Callback = std::function<void(const Task_Ptr&)>;

  // The sentinel that tells worker threads to end (a null task).
  static const Task_Ptr EMPTY;

  Task_Worker() = default;
  virtual ~Task_Worker();
  Task_Worker(const Task_Worker&) = delete;
  Task_Worker& operator=(const Task_Worker&) = delete;

  // Starts n more threads. On failure stops those started, sets errno and
  // returns false.
  bool activate(int n);
  // Queues a task for the threads; false for a null task, a pool without
  // threads or a stopped pool.
  bool enqueue(const Task_Ptr& task);
  // Queues EMPTY at the end and waits for every thread to end.
  void stop();
  void register_callback(Callback cb) { cb_ = std::move(cb); }
  // Takes every task still queued (never EMPTY) out of the queue.
  std::vector<Task_Ptr> clear();

 protected:
  // Runs one task on a worker thread.
  virtual void process(const Task_Ptr& task) = 0;

  Callback cb_;

 private:
  void svc();

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Task_Ptr> queue_;
  bool accepting_ = false;  // threads running and no stop requested
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

class Thread_Task_Worker : public Task_Worker {
 public:
  ~Thread_Task_Worker() override;

 protected:
  // Records the pool in the task, stores call()'s result as its error (an
  // exception counts as CODE_FAILED) and calls the completion callback.
  void process(const Task_Ptr& task) override;
};

/*
 * Implements the thread pool. Worker threads wait on one condition variable for the FIFO queue,
 * take tasks from its front and run process() outside the lock. A null EMPTY pushed at the back
 * ends the threads once everything before it has run, because it stays at the head and each thread
 * sees it in turn. threads_mutex_ serialises activate() and stop(), and accepting_, read under
 * mutex_, decides whether enqueue() takes a task.
 */
#include "module/models/task/details/task_worker.h"

#include "host/log.h"

#include <cerrno>
#include <exception>
#include <system_error>

const Task_Worker::Task_Ptr Task_Worker::EMPTY;

Task_Worker::~Task_Worker() {
  // Derived pools stop in their own destructor, while process() still exists;
  // this only reaps threads that already ended.
  stop();
}

bool Task_Worker::activate(int n) {
  std::lock_guard<std::mutex> threads_lock(threads_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A pool started again after stop() drops the EMPTY its last threads left.
    if (threads_.empty())
      for (auto it = queue_.begin(); it != queue_.end();)
        it = *it == EMPTY ? queue_.erase(it) : it + 1;
    accepting_ = true;
  }
  size_t started_before = threads_.size();
  for (int i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([this] { svc(); });
    } catch (const std::system_error& e) {
      int err = e.code().value();
      // No thread of this call started, so earlier threads, if any, keep serving: accepting_ stays
      // true only when some existed before.
      if (threads_.size() == started_before) {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = started_before > 0;
      } else {
        // Stop what this call started: EMPTY ends every thread of the pool.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          accepting_ = false;
          queue_.push_back(EMPTY);
        }
        cond_.notify_all();
        for (auto& t : threads_)
          if (t.joinable()) t.join();
        threads_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        // After the joins, the EMPTY at the head is removed along with anything queued before it,
        // so the pool can be activated again.
        queue_.clear();
      }
      errno = err;
      return false;
    }
  }
  return true;
}

bool Task_Worker::enqueue(const Task_Ptr& task) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // accepting_ is false before activate() and after stop(), so the task is refused rather than
    // queued where no thread would take it.
    if (!accepting_) return false;
    queue_.push_back(task);
  }
  cond_.notify_one();
  return true;
}

void Task_Worker::stop() {
  std::lock_guard<std::mutex> threads_lock(threads_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    // EMPTY is pushed only when threads exist, so a second stop(), or a stop() on a pool never
    // started, leaves the queue as it is.
    if (!threads_.empty()) queue_.push_back(EMPTY);
  }
  cond_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::vector<Task_Worker::Task_Ptr> Task_Worker::clear() {
  std::vector<Task_Ptr> left;
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns what is left in the queue without the sentinel and empties it, so the caller can
  // settle those tasks.
  for (auto& t : queue_)
    if (t != EMPTY) left.push_back(t);
  queue_.clear();
  return left;
}

void Task_Worker::svc() {
  for (;;) {
    Task_Ptr task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return !queue_.empty(); });
      task = queue_.front();
      if (task == EMPTY) return;  // left at the head for the other threads
      queue_.pop_front();
    }
    task->state(Task_Base::STATE_RUNNING);
    VLOG_DEBUG("Processing task, id: %d, name %s, count: %d.\n", task->id(), task->name().c_str(),
               static_cast<int>(task->enqueued_count()));
    // process() runs without mutex_, so other threads keep taking tasks while this one works.
    process(task);
  }
}

Thread_Task_Worker::~Thread_Task_Worker() {
  // Joins the threads while this class is still whole, so no thread calls its process() during
  // destruction.
  stop();
}

void Thread_Task_Worker::process(const Task_Ptr& task) {
  task->worker(this);
  // CODE_FAILED stays when call() throws, so an exception counts as a final failure and never as a
  // retry.
  Task_Base::Error error = Task_Base::CODE_FAILED;
  try {
    error = task->call();
  } catch (const std::exception& e) {
    VLOG_ERROR("Task threw an exception, id: %d, name: %s, what: %s.\n", task->id(),
               task->name().c_str(), e.what());
  } catch (...) {
    VLOG_ERROR("Task threw an exception, id: %d, name: %s.\n", task->id(), task->name().c_str());
  }
  task->error(error);
  // Runs on this worker thread after the result is stored; with no callback, the result stays only
  // in the task.
  if (cb_) cb_(task);
}

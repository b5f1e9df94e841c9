// Basic_Task: the bookkeeping the scheduler keeps on every task (id, owner,
// admission count, times, last pool, state and result).
// Thread_Task: a Basic_Task that can be run.
//
// Not synchronised: the scheduler hands a task from thread to thread under its
// own locks, so only one thread touches a task at a time.
#pragma once

#include "module/models/task/task_base.h"

#include <chrono>
#include <ctime>
#include <string>

class Task_Worker;

class Basic_Task : public Task_Base {
 public:
  using Clock = std::chrono::steady_clock;

  int id() const { return id_; }
  void id(int v) { id_ = v; }
  int weight() const { return weight_; }
  void weight(int v) { weight_ = v; }
  const std::string& name() const { return name_; }
  void name(const std::string& v) { name_ = v; }
  const std::string& owner() const { return owner_; }
  void owner(const std::string& v) { owner_ = v; }
  const std::string& uuid() const { return uuid_; }
  void uuid(const std::string& v) { uuid_ = v; }
  unsigned enqueued_count() const { return enqueued_count_; }
  void enqueued_count(unsigned v) { enqueued_count_ = v; }
  time_t last_dequeue_time() const { return last_dequeue_time_; }
  void last_dequeue_time(time_t v) { last_dequeue_time_ = v; }
  time_t last_enqueue_time() const { return last_enqueue_time_; }
  void last_enqueue_time(time_t v) { last_enqueue_time_ = v; }
  time_t last_finished_time() const { return last_finished_time_; }
  void last_finished_time(time_t v) { last_finished_time_ = v; }
  // Monotonic twin of last_finished_time_ (unset until the task first
  // finished): pauses between runs are measured on it, so they are exact to
  // the millisecond and immune to wall-clock changes.
  Clock::time_point last_finished_tick() const { return last_finished_tick_; }
  void last_finished_tick(Clock::time_point v) { last_finished_tick_ = v; }
  Task_Worker* worker() const { return worker_; }
  void worker(Task_Worker* v) { worker_ = v; }
  State state() const { return state_; }
  void state(State v) { state_ = v; }
  Error error() const { return error_; }
  void error(Error v) { error_ = v; }

 private:
  int id_ = 0;
  int weight_ = 0;
  std::string name_;
  std::string owner_;
  std::string uuid_;
  unsigned enqueued_count_ = 0;
  time_t last_dequeue_time_ = 0;
  time_t last_enqueue_time_ = 0;
  time_t last_finished_time_ = 0;
  Task_Worker* worker_ = nullptr;
  State state_ = STATE_INIT;
  Error error_ = CODE_SUCCESS;
  Clock::time_point last_finished_tick_{};
};

class Thread_Task : public Basic_Task {
 public:
  // Runs the task once; called on a worker thread without scheduler locks.
  virtual Error call() = 0;
};

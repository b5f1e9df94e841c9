/*
 * Counts waiting and handed-out tasks against two limits under one mutex, stamps each task's times
 * as it moves, and leaves the rest of each rule to virtual hooks. A task goes through enqueue_able
 * then notify_enqueued, dequeue_able then notify_dequeued, and notify_finished, which frees its
 * handed-out slot. Queue_Strategy_Impl forwards each hook to its listed strategies in turn.
 */
#include "module/models/task/details/queue_strategy.h"

#include "module/velo/check.h"

Queue_Strategy::Queue_Strategy(int enqueue_limit, int dequeue_limit)
    : task_enqueued_limit_(enqueue_limit), task_dequeued_limit_(dequeue_limit) {}

Queue_Strategy::~Queue_Strategy() = default;

bool Queue_Strategy::enqueue_able(Basic_Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The comparison is strict, so with limit 4 and 4 waiting the task is refused. The hook is asked
  // only when the count allows.
  return task_enqueued_ < task_enqueued_limit_ && enqueue_able_i(task);
}

bool Queue_Strategy::dequeue_able(Basic_Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  return task_dequeued_ < task_dequeued_limit_ && dequeue_able_i(task);
}

bool Queue_Strategy::call_able(Basic_Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_able_i(task);
}

void Queue_Strategy::notify_break(Basic_Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_break_i(task);
}

void Queue_Strategy::notify_enqueued(Basic_Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The count is raised after admission, so enqueue_able hooks see only the number of earlier
  // admissions.
  task.enqueued_count(task.enqueued_count() + 1);
  task.last_enqueue_time(time(nullptr));
  ++task_enqueued_;
  notify_enqueued_i(task);
}

void Queue_Strategy::notify_dequeued(Basic_Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  task.last_dequeue_time(time(nullptr));
  ++task_dequeued_;
  // The task leaves the waiting count and joins the handed-out count. Only notify_finished gives
  // the handed-out slot back.
  --task_enqueued_;
  notify_dequeued_i(task);
}

void Queue_Strategy::notify_finished(Basic_Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  task.last_finished_time(time(nullptr));
  // The steady tick is stamped alongside wall time, and interval checks such as the retry one
  // measure on the tick.
  task.last_finished_tick(Basic_Task::Clock::now());
  --task_dequeued_;
  notify_finished_i(task);
}

int Queue_Strategy::task_enqueued_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return task_enqueued_;
}

int Queue_Strategy::task_dequeued_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return task_dequeued_;
}

void Queue_Strategy::reset_enqueue_limit(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  task_enqueued_limit_ = n;
}

void Queue_Strategy::reset_dequeue_limit(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  task_dequeued_limit_ = n;
}

bool Queue_Strategy::call_able_i(Basic_Task&) {
  return true;
}

void Queue_Strategy::notify_break_i(Basic_Task&) {}

bool Queue_Strategy_Impl::add_strategy(std::shared_ptr<Queue_Strategy> strategy) {
  // Holding mutex_ keeps the list from changing while a public call walks it under the same lock.
  if (!VELO_CHECK_NOTNULL(strategy)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  strategies_.push_back(std::move(strategy));
  return true;
}

bool Queue_Strategy_Impl::enqueue_able_i(Basic_Task& task) {
  // The listed strategy's hook is reached through the friend grant without taking that strategy's
  // mutex. An empty list agrees to everything.
  for (auto& s : strategies_)
    if (!s->enqueue_able_i(task)) return false;
  return true;
}

bool Queue_Strategy_Impl::dequeue_able_i(Basic_Task& task) {
  for (auto& s : strategies_)
    if (!s->dequeue_able_i(task)) return false;
  return true;
}

bool Queue_Strategy_Impl::call_able_i(Basic_Task& task) {
  for (auto& s : strategies_)
    if (!s->call_able_i(task)) return false;
  return true;
}

void Queue_Strategy_Impl::notify_break_i(Basic_Task& task) {
  for (auto& s : strategies_) s->notify_break_i(task);
}

void Queue_Strategy_Impl::notify_enqueued_i(Basic_Task& task) {
  for (auto& s : strategies_) s->notify_enqueued_i(task);
}

void Queue_Strategy_Impl::notify_dequeued_i(Basic_Task& task) {
  for (auto& s : strategies_) s->notify_dequeued_i(task);
}

void Queue_Strategy_Impl::notify_finished_i(Basic_Task& task) {
  for (auto& s : strategies_) s->notify_finished_i(task);
}

/*
 * Limits how often a task is admitted and how soon it may start again after finishing. It judges
 * both only from the admission count and the finish tick that the base class keeps on the task.
 */
#include "module/models/task/details/retry_limit_queue_strategy.h"

Retry_Limit_Queue_Strategy::Retry_Limit_Queue_Strategy(unsigned retry_limit,
                                                       unsigned retry_interval)
    : retry_limit_(retry_limit), retry_interval_(retry_interval) {}

void Retry_Limit_Queue_Strategy::reset(unsigned retry_limit, unsigned retry_interval) {
  retry_limit_ = retry_limit;
  retry_interval_ = retry_interval;
}

// The count is the one before this admission: admissions 0..retry_limit_ pass.
bool Retry_Limit_Queue_Strategy::enqueue_able_i(Basic_Task& task) {
  return task.enqueued_count() <= retry_limit_;
}

bool Retry_Limit_Queue_Strategy::dequeue_able_i(Basic_Task&) {
  return true;
}

bool Retry_Limit_Queue_Strategy::call_able_i(Basic_Task& task) {
  // A default time point means the task never finished, so a first run is never delayed. With
  // interval 30, a task that finished 10 seconds ago must wait.
  if (task.last_finished_tick() == Basic_Task::Clock::time_point{}) return true;
  return Basic_Task::Clock::now() - task.last_finished_tick() >=
         std::chrono::seconds(retry_interval_.load());
}

void Retry_Limit_Queue_Strategy::notify_enqueued_i(Basic_Task&) {}

void Retry_Limit_Queue_Strategy::notify_dequeued_i(Basic_Task&) {}

void Retry_Limit_Queue_Strategy::notify_finished_i(Basic_Task&) {}

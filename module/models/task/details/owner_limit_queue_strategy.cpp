/*
 * Caps how many tasks of one owner are handed out at once. The dequeue hook counts each task
 * against its owner. The finish hook takes the count back down and drops owners that reach zero.
 * Admission to the queue is never refused here.
 */
#include "module/models/task/details/owner_limit_queue_strategy.h"

Owner_Limit_Queue_Strategy::Owner_Limit_Queue_Strategy(unsigned limit_per_owner)
    : limit_per_owner_(limit_per_owner) {}

void Owner_Limit_Queue_Strategy::reset(unsigned limit_per_owner) {
  limit_per_owner_ = limit_per_owner;
}

bool Owner_Limit_Queue_Strategy::enqueue_able_i(Basic_Task&) {
  return true;
}

bool Owner_Limit_Queue_Strategy::dequeue_able_i(Basic_Task& task) {
  auto it = running_tasks_.find(task.owner());
  int running = it == running_tasks_.end() ? 0 : it->second;
  // Both sides are widened to long long so the int count never converts to unsigned. With limit 2,
  // an owner already running 2 is refused, and limit 0 refuses every owner.
  return static_cast<long long>(running) < static_cast<long long>(limit_per_owner_.load());
}

void Owner_Limit_Queue_Strategy::notify_enqueued_i(Basic_Task&) {}

void Owner_Limit_Queue_Strategy::notify_dequeued_i(Basic_Task& task) {
  ++running_tasks_[task.owner()];
}

void Owner_Limit_Queue_Strategy::notify_finished_i(Basic_Task& task) {
  auto it = running_tasks_.find(task.owner());
  if (it == running_tasks_.end()) return;
  // Owners come and go (one per disk); forget the ones with nothing running.
  if (--it->second <= 0) running_tasks_.erase(it);
}

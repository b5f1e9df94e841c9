// Bounded retries: a task is admitted at most retry_limit_ + 1 times, and a
// task that already ran is not started again before retry_interval_ seconds
// have passed since it last finished. Stateless apart from its settings,
// which may be reset any time.
#pragma once

#include "module/models/task/details/queue_strategy.h"

#include <atomic>

class Retry_Limit_Queue_Strategy : public virtual Queue_Strategy {
 public:
  Retry_Limit_Queue_Strategy(unsigned retry_limit, unsigned retry_interval);
  void reset(unsigned retry_limit, unsigned retry_interval);

 protected:
  bool enqueue_able_i(Basic_Task& task) override;
  bool dequeue_able_i(Basic_Task& task) override;
  bool call_able_i(Basic_Task& task) override;
  void notify_enqueued_i(Basic_Task& task) override;
  void notify_dequeued_i(Basic_Task& task) override;
  void notify_finished_i(Basic_Task& task) override;

 private:
  std::atomic<unsigned> retry_limit_;
  std::atomic<unsigned> retry_interval_;  // seconds
};

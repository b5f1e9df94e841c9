// At most limit_per_owner_ tasks of one owner handed out at once.
// The running counts are guarded by the caller's lock (the scheduler calls
// every hook under its own mutex); the limit itself may be reset any time.
#pragma once

#include "module/models/task/details/queue_strategy.h"

#include <atomic>
#include <map>
#include <string>

class Owner_Limit_Queue_Strategy : public virtual Queue_Strategy {
 public:
  explicit Owner_Limit_Queue_Strategy(unsigned limit_per_owner);
  void reset(unsigned limit_per_owner);

 protected:
  bool enqueue_able_i(Basic_Task& task) override;
  bool dequeue_able_i(Basic_Task& task) override;
  void notify_enqueued_i(Basic_Task& task) override;
  void notify_dequeued_i(Basic_Task& task) override;
  void notify_finished_i(Basic_Task& task) override;

 private:
  std::atomic<unsigned> limit_per_owner_;
  std::map<std::string, int> running_tasks_;
};

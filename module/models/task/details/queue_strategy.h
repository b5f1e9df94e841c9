// Admission and dispatch rules of the task scheduler.
//
// Queue_Strategy counts the tasks waiting (enqueued) and handed out
// (dequeued) against two limits and asks its hooks for the rest of the rule.
// Every public operation takes mutex_; the hooks run under it. The scheduler
// calls them under its own lock, so hooks of strategies listed in a
// Queue_Strategy_Impl are serialised by the scheduler too.
#pragma once

#include "module/models/task/details/basic_task.h"

#include <climits>
#include <memory>
#include <mutex>
#include <vector>

class Queue_Strategy {
 public:
  explicit Queue_Strategy(int enqueue_limit = INT_MAX, int dequeue_limit = INT_MAX);
  virtual ~Queue_Strategy();
  Queue_Strategy(const Queue_Strategy&) = delete;
  Queue_Strategy& operator=(const Queue_Strategy&) = delete;

  // Below the queue capacity and the hook agrees.
  bool enqueue_able(Basic_Task& task);
  // Fewer than the limit handed out and the hook agrees.
  bool dequeue_able(Basic_Task& task);
  bool call_able(Basic_Task& task);
  // The task was taken out but may not run yet and goes back.
  void notify_break(Basic_Task& task);
  void notify_enqueued(Basic_Task& task);
  void notify_dequeued(Basic_Task& task);
  void notify_finished(Basic_Task& task);

  int task_enqueued_count() const;
  int task_dequeued_count() const;
  void reset_enqueue_limit(int n);
  void reset_dequeue_limit(int n);

 protected:
  virtual bool enqueue_able_i(Basic_Task& task) = 0;
  virtual bool dequeue_able_i(Basic_Task& task) = 0;
  virtual bool call_able_i(Basic_Task& task);
  virtual void notify_break_i(Basic_Task& task);
  virtual void notify_enqueued_i(Basic_Task& task) = 0;
  virtual void notify_dequeued_i(Basic_Task& task) = 0;
  virtual void notify_finished_i(Basic_Task& task) = 0;

  mutable std::mutex mutex_;

 private:
  friend class Queue_Strategy_Impl;

  int task_enqueued_ = 0;
  int task_enqueued_limit_;
  int task_dequeued_ = 0;
  int task_dequeued_limit_;
};

// A strategy made of further strategies: the "able" hooks are the conjunction
// of the listed strategies' hooks (asked in order, stopping at the first no),
// the notifications go to every listed strategy in order. Only the listed
// strategies' hooks are used, never their own counters.
class Queue_Strategy_Impl : public Queue_Strategy {
 public:
  Queue_Strategy_Impl() = default;
  // A null strategy is a programming error (check message, false).
  bool add_strategy(std::shared_ptr<Queue_Strategy> strategy);

 protected:
  bool enqueue_able_i(Basic_Task& task) override;
  bool dequeue_able_i(Basic_Task& task) override;
  bool call_able_i(Basic_Task& task) override;
  void notify_break_i(Basic_Task& task) override;
  void notify_enqueued_i(Basic_Task& task) override;
  void notify_dequeued_i(Basic_Task& task) override;
  void notify_finished_i(Basic_Task& task) override;

 private:
  std::vector<std::shared_ptr<Queue_Strategy>> strategies_;
};

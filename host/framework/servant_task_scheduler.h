// Servant_Task_Scheduler: runs JSON-RPC tasks, each in a fresh servant
// process (corvanta-servant), with admission rules.
//
// A try: init(servant, task) prepares a Servant (program, configuration,
// name, environment: inherited plus the servant's process options). Each
// worker thread keeps a servant starter, the program run once as
// "<program> --starter <configuration>" with that environment, which forks a
// fresh servant per try (a fork of a process that has loaded its libraries
// costs a fraction of starting the program); when the program cannot be a
// starter, or CORVANTA_SERVANT_STARTER=0, the program is started per try as
// "<program> <configuration> <name> [servant args]". Either way the servant
// has standard error appended to its log (servant_log_path) and no other
// descriptor of this process but its locks. The task goes as the params of
// ONE request line {"jsonrpc":"2.0","method","params","id"} on its standard
// input, which is then closed; one reply line is read from its standard
// output and the process is reaped. Nothing secret goes on a command line
// or in an environment. A servant that dies, answers garbage or nothing,
// answers too much (over MAX_REPLY_BYTES), passes the time limit, loses its
// starter or is stopped gets a made-up error reply (kind 4, code -32603, a
// message saying what happened, "data": {"servant", "status", "label",
// "id"}, the last two the task's as enqueued). The result
// callback gets every reply and decides: CODE_SUCCESS 0, CODE_FAILED 1,
// CODE_FAILED_RETRY 2 (tried again after the retry interval while retries
// are left, else failed). Result callbacks never overlap; they run on the
// scheduler's threads.
//
// Admission (a task starts only when every enabled rule lets it):
// - workers: at most that many tries at once (one thread each);
// - owner limit: at most n running tries per owner in this scheduler;
// - global mutex: a machine-wide lock per task id: no two tasks of the same
//   id (the same virtual machine) run at once on this machine, across every
//   scheduler, job and process. A task whose id is busy waits while others
//   pass it; an empty id takes no lock;
// - weight limit: the weights of running tasks of every scheduler of every
//   process on the machine sum to at most the integer of the weight-limit
//   record (state dir "weight-limit/<name>"), read at each admission. Each
//   running task of weight > 0 holds a lease file (its weight in its name)
//   locked with flock in the ledger directory "<record>.leases"; admission
//   sums the leases that are still locked under the ledger's own lock and
//   removes the others (their holder died). Weight 0 needs no lease. A task
//   heavier than the limit (every task of weight > 0 under a limit <= 0) is
//   not started: its try fails at once with a made-up error reply. Waiting
//   tasks do not block lighter ones behind them.
// - stop predicate: once it holds no task starts; queued tasks end as not
//   run (no callback); running servants get the kill grace to end (they read
//   the job's state) and are then killed (SIGKILL), a failed try.
// The servant inherits the descriptors of its lease and id lock, so a
// killed scheduler process leaves them held only until its servants end.
//
// Thread-safety: set up (register/enable/set_*) before activate(), from one
// thread. enqueue_task, is_running, wait and the counters are thread-safe.
// The stop predicate is called from the scheduler's threads, one call at a
// time. The destructor stops the scheduler, killing running servants at once.
#pragma once

#include "host/framework/servant.h"
#include "json/value.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {

class Servant_Task_Scheduler {
 public:
  // The result codes (the module's task error values).
  static constexpr int CODE_SUCCESS = 0;
  static constexpr int CODE_FAILED = 1;
  static constexpr int CODE_FAILED_RETRY = 2;
  // Largest reply line read from a servant.
  static constexpr size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
  // How long a servant that answered may take to exit before it is killed.
  static constexpr unsigned EXIT_GRACE_SECONDS = 10;

  using Init = std::function<bool(Servant&, const json_spirit::Value& task)>;
  using Result = std::function<int(const json_spirit::Object& reply)>;

  // method: the JSON-RPC method of every request; capacity: most tasks
  // waiting in the queue at once (0 counts as 1).
  Servant_Task_Scheduler(const std::string& method, size_t capacity);
  ~Servant_Task_Scheduler();
  Servant_Task_Scheduler(const Servant_Task_Scheduler&) = delete;
  Servant_Task_Scheduler& operator=(const Servant_Task_Scheduler&) = delete;

  // Each true on success (false, logged, after activate() or for a bad value).
  bool register_stop_callback(std::function<bool()> stop);
  bool enable_owner_limit(size_t n);  // n >= 1
  bool enable_retry(unsigned retries, unsigned interval_seconds);
  bool enable_global_mutex();
  // Maps the weight-limit record named lock_name; false when it does not
  // exist or cannot be mapped, or its ledger cannot be made.
  bool enable_weight_limit(const std::string& lock_name);
  void set_time_limit(unsigned seconds);  // per try; 0 = none
  void set_kill_grace(unsigned seconds);  // default 30

  // Queues a task (before activate() or while it runs). False when the queue
  // is full, the scheduler has ended or was stopped. The scheduler ends once
  // nothing is queued or running: enqueue before activate().
  bool enqueue_task(const json_spirit::Value& task, const std::string& owner, uint64_t weight,
                    const std::string& label, const std::string& id);

  // Starts workers threads running the queue. False (logged) when called
  // twice, with no worker, or without init or result.
  bool activate(size_t workers, Init init, Result result);
  // True while a task is queued or running.
  bool is_running() const;
  // Returns when every task has ended (at once when never activated).
  void wait();

  // Task outcomes so far: succeeded (last try 0), failed (last try not 0,
  // refused by init, or no retry left), not run (dropped by a stop).
  size_t succeeded() const;
  size_t failed() const;
  size_t not_run() const;
  // Tries started (servants spawned) so far.
  size_t tries() const;

  // The program that the starter name "starter" stands for:
  // CORVANTA_SERVANT_PROGRAM when set, else corvanta-servant next to the
  // running program, else under the install base's "bin".
  static std::string resolve_starter();

 private:
  struct Task;
  struct Ledger;
  struct Id_Lock;
  struct Starter;

  void worker_loop();
  // Picks an admissible task (caller holds mutex_); null when none now.
  std::shared_ptr<Task> pick_locked(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::time_point& next_due,
                                    bool& blocked_outside, std::shared_ptr<Task>& too_heavy);
  void run_try(const std::shared_ptr<Task>& task, Starter& starter);
  int deliver(const std::shared_ptr<Task>& task, const json_spirit::Object& reply);
  void finish_try(const std::shared_ptr<Task>& task, int code);
  // Calls the stop predicate (once it held, never again); true once stopped.
  bool check_stop();
  void drop_queue_locked();

  const std::string method_;
  const size_t capacity_;

  // Set up before activate().
  std::function<bool()> stop_callback_;
  size_t owner_limit_ = 0;
  bool retry_enabled_ = false;
  unsigned retries_ = 0;
  std::chrono::seconds retry_interval_{0};
  bool global_mutex_ = false;
  std::unique_ptr<Ledger> ledger_;
  unsigned time_limit_ = 0;
  unsigned kill_grace_ = 30;
  Init init_;
  Result result_;
  bool use_starter_ = true;  // CORVANTA_SERVANT_STARTER=0 starts every servant anew

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::shared_ptr<Task>> queue_;
  std::map<std::string, size_t> running_per_owner_;
  size_t running_ = 0;
  bool activated_ = false;
  bool finished_ = false;
  bool destroying_ = false;
  size_t succeeded_ = 0, failed_ = 0, not_run_ = 0, tries_ = 0;
  uint64_t next_request_id_ = 1;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;

  std::mutex stop_mutex_;      // one stop predicate call at a time
  bool stop_latched_ = false;  // under mutex_
  std::mutex result_mutex_;    // one result callback at a time
};

}  // namespace corvanta

// Jobs on the host: a job definition (the JSON document a user gives), the
// job that runs it, the events a run reports, its alerts and the service
// that makes jobs.
//
// A definition is loaded and checked once (Job_Definition::load) and read
// only after. The host asks a Job_Creator service for a Job of a definition,
// opens a run on it (begin_run: the shared Job_Activity record is created and
// set RUNNING) and starts it (start -> start_i, whose default runs run_i on a
// thread of its own). The run reports through Job_Event_Handler, set_result,
// write_job_alert and the state calls, and ends with complete(); a
// Job_Listener (the agent) is told of every change and of the end.
//
// Thread-safety: a Job is shared by the host's threads (control: stop,
// state_i, run()), its job thread and the threads the job starts (result
// callbacks); every member is safe to call from any thread. Listener calls
// are made outside the job's lock, possibly from several threads at once, so
// a listener reads run() when told rather than trusting an order of calls.
// Job_Definition, Job_Source and Job_Options are immutable once handed to a
// job and may be read from any thread.
#pragma once

#include "host/framework/job_activity.h"
#include "host/framework/servant.h"
#include "host/storage/client_io.h"
#include "json/value.h"

#include <ace/Service_Object.h>
#include <ace/Time_Value.h>
#include <yajl/yajl_gen.h>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvanta {

enum Job_Definition_Type { JOB_DEFINITION_BACKUP = 1, JOB_DEFINITION_RESTORE = 2 };

// A schedule's type that asks for runs on demand only.
constexpr int TYPE_ONDEMAND = 7;

// "RUNNING", "CANCELED", ... ("UNKNOWN" for a number that is no state).
const char* job_state_name(int state);
// True for the states of a run that has not ended: RUNNING, PAUSING,
// COMPLETING, CANCELING, ABORTING, SWITCHING.
bool job_state_is_active(int state);
// True when a run is asked to stop: CANCELING, CANCELED, ABORTING.
bool job_state_is_canceled(int state);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case) <-> 16 raw bytes.
bool uuid_to_bytes(const std::string& text, uint8_t bytes[16]);
std::string uuid_from_bytes(const uint8_t bytes[16]);
// A random version 4 uuid, lower case.
std::string make_job_uuid();

// Where a job writes: the backup storage pool.
struct Job_Target {
  std::string id;  // the pool's uuid
  std::string name;
  std::string device_id;
};

// The parsed "source" of a definition. The module's parse results derive
// from it; the host's own keeps the text as a JSON value (Job_Source_Value).
class Job_Source {
 public:
  virtual ~Job_Source() = default;
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  void set_id(const std::string& id) { id_ = id; }
  void set_name(const std::string& name) { name_ = name; }
  // The whole source as JSON; null when the result keeps none.
  virtual const json_spirit::Value& json() const { return json_spirit::Value::null; }
  // Writes the source at the generator's place: json() when it is not
  // null, else {"id", "name"}.
  virtual yajl_gen_status generate(yajl_gen generator) const;

 private:
  std::string id_, name_;
};

// The parsed "options" of a definition (as Job_Source).
class Job_Options {
 public:
  virtual ~Job_Options() = default;
  virtual const json_spirit::Value& json() const { return json_spirit::Value::null; }
  // Writes json() (an empty object when it is null).
  virtual yajl_gen_status generate(yajl_gen generator) const;
};

using Job_Source_Ptr = std::shared_ptr<Job_Source>;
using Job_Options_Ptr = std::shared_ptr<Job_Options>;

// The host's results when no parser service reads the text: the JSON value
// itself (for a source also its top-level "id" and "name" strings).
class Job_Source_Value : public Job_Source {
 public:
  explicit Job_Source_Value(json_spirit::Value value);
  const json_spirit::Value& json() const override { return value_; }

 private:
  json_spirit::Value value_;
};

class Job_Options_Value : public Job_Options {
 public:
  explicit Job_Options_Value(json_spirit::Value value) : value_(std::move(value)) {}
  const json_spirit::Value& json() const override { return value_; }

 private:
  json_spirit::Value value_;
};

// Implemented by a parser (a YAJL_Handler made by a parser creator service)
// whose result the host keeps in a definition: once the text has been fed to
// the parser, the host takes the result from here.
class Job_Part_Parser {
 public:
  virtual ~Job_Part_Parser() = default;
  virtual Job_Source_Ptr job_source() { return nullptr; }
  virtual Job_Options_Ptr job_options() { return nullptr; }
};

// A job definition: the JSON object
//   {"id", "uid", "name", "type", "subtype", "host_id", "agent",
//    "job_revision", "retry_count", "retry_interval", "max_seconds_retry",
//    "resumption_buffer_size", "rate_limits": {"bytes_per_second"},
//    "server_side_dedup", "pre_action", "post_action", "precondition",
//    "ignore_pre_action_failure", "ignore_post_action_failure",
//    "run_post_action_always", "backup_protection_password",
//    "schedules": [{"type", ...}], "target": {"id", "name", "device_id"},
//    "source": {...}, "options": {...}}.
// Required: "id", "uid", "name", "type", "subtype", "source", "options"; the
// rest have defaults. Copies share the parsed source and options.
class Job_Definition {
 public:
  // Checks and loads a definition; an unknown key is refused. False with
  // error naming the key at fault ("'retry_count' must be a whole number
  // from 0 to 100"); the definition is then unchanged. Source and options
  // become Job_Source_Value / Job_Options_Value (the host may replace them
  // with a parser's results: set_source, set_options).
  bool load(const json_spirit::Object& definition, std::string& error);

  const std::string& id() const { return id_; }
  const std::string& uid() const { return uid_; }
  const std::string& name() const { return name_; }
  int type() const { return type_; }
  int subtype() const { return subtype_; }
  const std::string& host_id() const { return host_id_; }
  const std::string& agent() const { return agent_; }
  int64_t job_revision() const { return job_revision_; }
  int retry_count() const { return retry_count_; }
  int retry_interval() const { return retry_interval_; }
  int max_seconds_retry() const { return max_seconds_retry_; }
  uint64_t resumption_buffer_size() const { return resumption_buffer_size_; }
  const Rate_Limits& rate_limits() const { return rate_limits_; }
  bool server_side_dedup() const { return server_side_dedup_; }
  const std::string& pre_action() const { return pre_action_; }
  const std::string& post_action() const { return post_action_; }
  const std::string& precondition() const { return precondition_; }
  bool ignore_pre_action_failure() const { return ignore_pre_action_failure_; }
  bool ignore_post_action_failure() const { return ignore_post_action_failure_; }
  bool run_post_action_always() const { return run_post_action_always_; }
  const json_spirit::Secure_String& backup_protection_password() const {
    return backup_protection_password_;
  }
  const json_spirit::Array& schedules() const { return schedules_; }
  const Job_Target& target() const { return target_; }
  const Job_Source_Ptr& source() const { return source_; }
  const Job_Options_Ptr& options() const { return options_; }

  // The host's: the parsed parts (null is refused: false).
  bool set_source(Job_Source_Ptr source);
  bool set_options(Job_Options_Ptr options);

  // Limits of the numeric keys.
  static constexpr int MAX_RETRY_COUNT = 100;
  static constexpr int MAX_RETRY_INTERVAL = 86400;
  static constexpr int MAX_SECONDS_RETRY = 7 * 86400;
  static constexpr uint64_t MAX_RESUMPTION_BUFFER = uint64_t(1) << 30;
  static constexpr size_t MAX_NAME = 128;
  static constexpr size_t MAX_ID = 64;
  static constexpr size_t MAX_SCRIPT = 4096;

 private:
  std::string id_, uid_, name_;
  int type_ = 0, subtype_ = 0;
  std::string host_id_, agent_;
  int64_t job_revision_ = 0;
  int retry_count_ = 0, retry_interval_ = 60, max_seconds_retry_ = 600;
  uint64_t resumption_buffer_size_ = 0;
  Rate_Limits rate_limits_;
  bool server_side_dedup_ = false;
  std::string pre_action_, post_action_, precondition_;
  bool ignore_pre_action_failure_ = false, ignore_post_action_failure_ = false,
       run_post_action_always_ = false;
  json_spirit::Secure_String backup_protection_password_;
  json_spirit::Array schedules_;
  Job_Target target_;
  Job_Source_Ptr source_;
  Job_Options_Ptr options_;
};

// True when id may name a job: 1..64 of [A-Za-z0-9_.-], not starting with
// '.' (it names the job's files).
bool job_id_ok(const std::string& id);

// One machine's progress in a run, as the job reports it.
struct VM_Job_Progress {
  enum State {
    STATE_PENDING = 0,
    STATE_RUNNING = 1,
    STATE_COMPLETED = 2,
    STATE_FAILED = 3,
    STATE_SKIPPED = 4
  };
  std::string uuid, name, status, title;
  uint64_t total_bytes = 0, processed_bytes = 0;
  int32_t virtual_disk_count = 0, processed_virtual_disk_count = 0;
  int64_t start_time = 0, end_time = 0;  // seconds since the epoch, 0 = not yet
  int32_t state = STATE_PENDING;

  // {"uuid", "name", "status", "title", "total_bytes", "processed_bytes",
  //  "virtual_disk_count", "processed_virtual_disk_count", "start_time",
  //  "end_time", "state", "state_name"}
  json_spirit::Object to_object() const;
  // "PENDING", "RUNNING", "COMPLETED", "FAILED", "SKIPPED" ("UNKNOWN").
  static const char* state_name(int state);
};
// A list keeps its entries in place, so a reporter may point into it.
using VM_Job_Progress_List = std::list<VM_Job_Progress>;

// What the host keeps of one run (a snapshot: Job::run()).
struct Job_Run {
  std::string id;  // the run's uuid
  int state = 0;   // a Job_State
  int64_t start_time = 0, end_time = 0;
  int code = 0;         // the failure code handed to handle_failure
  std::string message;  // the last outcome in words
  json_spirit::Array progress;
  json_spirit::Array alerts;  // {"level", "code", "flags", "params", "time"}
  json_spirit::Object result;
  uint64_t size = 0, set_size = 0, set_storage_size = 0;
  bool completed = false;

  // {"run_id", "state", "state_name", "start_time", "end_time", "code",
  //  "message", "progress", "alerts", "result", "size", "set_size",
  //  "set_storage_size"}
  json_spirit::Object to_object() const;
};

class Job;

// The host's side of a run, told of its changes (see the thread-safety note
// above: read Job::run() when told).
class Job_Listener {
 public:
  enum Change : unsigned {
    STATE = 1,
    RESULT = 2,
    PROGRESS = 4,
    LAST_PROGRESS = 8,  // the final progress report of the run
    ALERT = 16,
  };
  virtual ~Job_Listener() = default;
  virtual void job_changed(Job& job, unsigned changes) = 0;
  // Once per run, after its end is recorded.
  virtual void job_completed(Job& job) = 0;
};

// An auto-reset event (as ACE's): signal() wakes one waiter, or, when none
// waits, the next wait returns at once. Thread-safe.
class Job_State_Event {
 public:
  // Waits for a signal: until the absolute time (use_absolute_time 1, the
  // wall clock) or for the relative time (0); null waits without limit.
  // 0 when signalled, -1 with errno ETIME when the time ran out.
  int wait(const ACE_Time_Value* timeout = nullptr, int use_absolute_time = 1);
  int signal();
  int reset();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool signalled_ = false;
};

class Job;
using Job_Ptr = boost::intrusive_ptr<Job>;
void intrusive_ptr_add_ref(const Job* job);
void intrusive_ptr_release(const Job* job);

class Job {
 public:
  explicit Job(const Job_Definition& definition);
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const Job_Definition& definition() const { return definition_; }
  // The shared job record; null until begin_run().
  Job_Activity* activity() const { return activity_.get(); }

  // The host opens a run: the record "act/job/<definition id>" is created
  // (mode 0640, directories 0750), zeroed, given the definition's uid and
  // the run's id, start_time now and state RUNNING. One run per Job object.
  // False (logged) when the record cannot be made or a run was opened.
  bool begin_run(const std::string& run_id, Job_Listener* listener);
  // Starts the run (start_i). 0 on success; otherwise the run is ended as
  // failed ("the job did not start").
  int start(const json_spirit::Object* options);
  // Asks the run to stop: stop_i, and when the job refuses, abort_i(options).
  int cancel();
  // Waits for complete(); true when the run has ended.
  bool wait_completed(std::chrono::milliseconds timeout) const;
  // The listener hears nothing more (a host that goes before the run ends);
  // returns once its calls under way have returned.
  void release_listener();

  // Called on the job thread when it starts running the job.
  void set_job_thread();
  bool is_job_thread() const;
  // Ends the run (once; later calls do nothing): a run whose state still
  // is an active one ends CANCELED when it was asked to stop, else ERROR
  // ("the run ended without an outcome"); last_run_time is set to now when
  // the run did not set it; the listener is told.
  void complete();

  // Asks for a state change; 0 when made (or already so), -1 when refused:
  // CANCELING and ABORTING from any active state, PAUSING and SWITCHING from
  // RUNNING, RUNNING from PAUSING or SWITCHING; nothing once complete.
  int state_i(int state);
  // Sets the state as the job decides (the job's own threads); -1 once complete.
  int state(int state);
  // The record's state (0 before begin_run).
  int state() const;
  // Auto-reset: signalled on every state change; a change while nobody
  // waits makes the next wait return at once. One change wakes one waiter.
  Job_State_Event& state_event() { return state_event_; }
  // Copies the record's state, times and sizes into the run and flushes the
  // record; 0 on success.
  int sync(const json_spirit::Object* options = nullptr);
  // The run's result object gets value under key; false (logged) for an
  // empty key, a value nested too deep to store, or after complete.
  bool set_result(const std::string& key, const json_spirit::Value& value);
  // Writes the job's log lines (a servant's or a script's) to the host's
  // log, prefixed with the job's name.
  Log_Msg_Callback log_msg_callback() const;

  // A copy of what the host keeps of the run.
  Job_Run run() const;
  // Job objects alive in this process (the host waits for 0 before
  // unloading the services that made them).
  static long instances();
  // Joins the default job threads (start_i) that have ended.
  static void join_threads();

  // ---- slots; the defaults are the host's own behaviour ----
  // Called when the job thread ended by an exception: -1.
  virtual int handle_exception(ACE_HANDLE handle = ACE_INVALID_HANDLE);
  virtual int setup_ondemand_by_job();                                 // setup_ondemand_i()
  virtual int start_i(const json_spirit::Object* options);             // run_i on a new thread
  virtual int stop_i(const json_spirit::Object* options);              // state_i(CANCELING)
  virtual int enable_i(const json_spirit::Object* options);            // 0
  virtual int disable_i(const json_spirit::Object* options);           // 0
  virtual int pause_i(const json_spirit::Object* options);             // -1: not supported
  virtual int resume_i(const json_spirit::Object* options);            // -1
  virtual int abort_i(const json_spirit::Object* options);             // state_i(CANCELING)
  virtual int switch_i(const json_spirit::Object* options);            // -1
  virtual int remove_i(int flag, const json_spirit::Object* options);  // 0
  virtual int update_i(const Job_Definition& definition);              // 0
  virtual int rollback_i();                                            // 0
  virtual bool can_update_i(const Job_Definition& definition);         // true
  virtual int setup_ondemand_i();                                      // 0
  // The run itself: the default fails the run ("the job has nothing to run").
  virtual int run_i(const json_spirit::Object* options);
  virtual int abort_i();  // state_i(ABORTING)

 private:
  friend class Job_Event_Handler;
  friend bool write_job_alert(Job* job, int level, int code, int flags,
                              const json_spirit::Value& args, int immediate);
  friend void intrusive_ptr_add_ref(const Job* job);
  friend void intrusive_ptr_release(const Job* job);

  // Makes a change under the lock and tells the listener; false when the
  // run is not open or has ended.
  template <typename F>
  bool change(unsigned what, F&& f);
  void set_state_locked(int state);
  void run_thread(const json_spirit::Object* options);

  Job_Definition definition_;
  Job_Activity_Handle activity_;
  Job_State_Event state_event_;
  mutable std::mutex mutex_;
  mutable std::condition_variable completed_cond_;
  Job_Run run_;
  bool opened_ = false;
  bool done_ = false;  // complete() has told the listener and waited for its calls
  int in_flight_ = 0;  // listener calls under way
  Job_Listener* listener_ = nullptr;
  std::thread::id job_thread_;
  mutable std::atomic<long> refs_{0};
};

// Reports a run's events into the run (and so to the host); on a Job that
// outlives the handler. Each returns 0, or -1 when the run is not open or
// has ended.
class Job_Event_Handler {
 public:
  explicit Job_Event_Handler(Job* job) : job_(job) {}
  explicit Job_Event_Handler(const Job_Ptr& job) : job_(job.get()) {}
  virtual ~Job_Event_Handler() = default;

  // The run works: state RUNNING (not over a stop already asked for).
  virtual int handle_start_job();
  // The run succeeded: COMPLETED.
  virtual int handle_success();
  // The run failed: ERROR, with code and a printf-style message (none: "the
  // run failed with code N").
  virtual int handle_failure(int code, const char* format = nullptr, ...)
      __attribute__((format(printf, 3, 4)));
  // The run stopped on a pause: IDLE, "paused".
  virtual int handle_paused();
  // The run was cancelled: CANCELED.
  virtual int handle_canceled();
  // The per-machine list (in its order), the job record's state and whether
  // this is the run's last report.
  virtual int handle_vm_progress(const VM_Job_Progress_List& progress, int state, bool last);

  Job* job() const { return job_; }

 private:
  int outcome(int state, int code, std::string message);
  Job* job_;
};

// Files a job alert in the run: level (3 information, 5 warning, 7 error),
// code and flags as split from an alert id, and its arguments (an array, or
// an object). The alert is kept with the run and the host sends it on to the
// storage service's alerts. immediate: 1 (the only mode; 0 is taken alike).
// True once the run keeps it; false (logged) for no job, a job without an
// open run, or one that has ended.
bool write_job_alert(Job* job, int level, int code, int flags, const json_spirit::Value& args,
                     int immediate);
inline bool write_job_alert(const Job_Ptr& job, int level, int code, int flags,
                            const json_spirit::Value& args, int immediate) {
  return write_job_alert(job.get(), level, code, flags, args, immediate);
}

// The service that makes a job of a definition (loaded from a svc.conf and
// found by name). create() is called from the host's threads, any number
// at once; null when it makes no job of that definition.
class Job_Creator : public ACE_Service_Object {
 public:
  ~Job_Creator() override = default;
  virtual Job_Ptr create(const Job_Definition& definition) = 0;
};

}  // namespace corvanta

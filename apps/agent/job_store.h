// Job_Store: the agent's job definitions, their runs and the runs' alerts,
// in SQLite ("jobs/jobs.db" of the state directory, mode 0600, WAL).
//   jobs:   id, name (unique), the definition's JSON text, created time
//   runs:   one row per run of a job (its last RUNS_KEPT runs are kept):
//           state, times, failure code, message, progress list, result
//           object, sizes
//   alerts: the alerts of each run in filing order, with how their sending
//           to the storage service went ("pending", "sent", "failed: ...",
//           "local": no storage service is configured)
// One connection guarded by a mutex; each operation is one statement or one
// transaction. Thread-safe.
#pragma once

#include "host/framework/job.h"
#include "json/value.h"

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace corvanta {

struct Job_Row {
  std::string id, name;
  std::string definition;  // JSON text
  int64_t created = 0;
};

struct Job_Alert_Row {
  int64_t seq = 0;
  std::string run_id;
  json_spirit::Object alert;  // {"level", "code", "flags", "params", "time", "job": {...}}
  std::string delivery;       // "pending", "sent", "failed: ...", "local"
};

class Job_Store {
 public:
  static constexpr int RUNS_KEPT = 20;
  enum Add_Result { ADDED, ID_TAKEN, NAME_TAKEN, FAILED };

  Job_Store() = default;
  ~Job_Store();
  Job_Store(const Job_Store&) = delete;
  Job_Store& operator=(const Job_Store&) = delete;

  bool open(const std::string& path, std::string& error);

  Add_Result add_job(const Job_Row& row, std::string& error);
  // By id, else by name.
  bool find_job(const std::string& key, Job_Row& row);
  std::vector<Job_Row> jobs();  // by name
  // The job with its runs and their alerts; false when there is none.
  bool remove_job(const std::string& id);

  // Inserts or replaces the row of run.id (alerts are not part of it), and
  // drops the oldest runs beyond RUNS_KEPT. Logs its failure.
  bool save_run(const std::string& job_id, const Job_Run& run);
  // The latest run of a job (by start); false when it never ran.
  bool last_run(const std::string& job_id, Job_Run& run);
  // Runs left in an active state (the agent stopped under them) become
  // ERROR with message, ending now. Returns the ids of their jobs.
  std::vector<std::string> end_interrupted_runs(const std::string& message);

  // Alerts: appended in order; delivery as above.
  bool add_alert(const std::string& run_id, const json_spirit::Object& alert,
                 const std::string& delivery);
  std::vector<Job_Alert_Row> alerts(const std::string& run_id);
  std::vector<Job_Alert_Row> pending_alerts(size_t limit);
  bool set_delivery(int64_t seq, const std::string& delivery);

 private:
  bool exec(const char* sql, std::string* error = nullptr);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace corvanta

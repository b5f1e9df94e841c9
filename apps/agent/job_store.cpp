/*
 * Keeps job definitions, their runs and each run's alerts in three SQLite tables behind one
 * connection, and every public method holds mutex_ for its whole body. open must succeed first: it
 * opens the database and creates the tables and indexes when they are absent. save_run upserts a
 * run row by its id and then prunes that job's runs beyond RUNS_KEPT. It deletes their alerts
 * first, because the alert delete finds them through the runs table. Stored JSON text (progress,
 * result, alert documents) is parsed back on reads, and text that fails to parse or has the wrong
 * type becomes an empty array or object.
 */
#include "apps/agent/job_store.h"

#include "host/log.h"
#include "host/sqlite_stmt.h"
#include "json/read_write.h"

#include <ctime>

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

using Stmt = Sqlite_Stmt;

// Returns fallback when the text does not parse, so a damaged column reads as an empty value
// instead of failing the whole row.
Value parsed(const std::string& text, Value fallback) {
  Value v;
  return json_spirit::read(text, v) ? v : fallback;
}

}  // namespace

// Only a non-null handle is closed; the store owns its one connection, which is why copying is
// deleted.
Job_Store::~Job_Store() {
  if (db_) sqlite3_close(db_);
}

bool Job_Store::exec(const char* sql, std::string* error) {
  return sqlite_exec(db_, sql, error);
}

bool Job_Store::open(const std::string& path, std::string& error) {
  if (!sqlite_open_private(path, db_, error)) {
    error = "job store: " + error;
    return false;
  }
  // IF NOT EXISTS keeps the rows of an existing database, and tables that already exist are not
  // altered. runs.seq orders runs by insertion and alerts.seq orders alerts by filing; the later
  // ORDER BY clauses and the pruning rely on both.
  if (!exec("CREATE TABLE IF NOT EXISTS jobs(id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
            " definition TEXT NOT NULL, created INTEGER NOT NULL);"
            "CREATE TABLE IF NOT EXISTS runs(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
            " id TEXT NOT NULL UNIQUE, job_id TEXT NOT NULL, state INTEGER NOT NULL,"
            " start_time INTEGER NOT NULL, end_time INTEGER NOT NULL, code INTEGER NOT NULL,"
            " message TEXT NOT NULL, progress TEXT NOT NULL, result TEXT NOT NULL,"
            " size INTEGER NOT NULL, set_size INTEGER NOT NULL, set_storage_size INTEGER NOT NULL);"
            "CREATE INDEX IF NOT EXISTS runs_job ON runs(job_id);"
            "CREATE TABLE IF NOT EXISTS alerts(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
            " run_id TEXT NOT NULL, doc TEXT NOT NULL, delivery TEXT NOT NULL);"
            "CREATE INDEX IF NOT EXISTS alerts_run ON alerts(run_id);",
            &error)) {
    error = "job store '" + path + "': " + error;
    return false;
  }
  return true;
}

Job_Store::Add_Result Job_Store::add_job(const Job_Row& row, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  {
    // The check runs under the same lock as the insert, so no other call on this store can take
    // the id or name in between. When one row matches the id and another the name, whichever comes
    // back first decides between ID_TAKEN and NAME_TAKEN.
    Stmt st(db_, "SELECT id, name FROM jobs WHERE id = ? OR name = ?");
    // The comma expression sets error and returns FAILED in one statement.
    if (!st) return error = sqlite3_errmsg(db_), FAILED;
    st.text(1, row.id);
    st.text(2, row.name);
    if (st.step() == SQLITE_ROW) return st.col_text(0) == row.id ? ID_TAKEN : NAME_TAKEN;
  }
  Stmt st(db_, "INSERT INTO jobs(id, name, definition, created) VALUES(?, ?, ?, ?)");
  if (!st) return error = sqlite3_errmsg(db_), FAILED;
  st.text(1, row.id);
  st.text(2, row.name);
  st.text(3, row.definition);
  st.i64(4, row.created);
  if (st.step() != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    VLOG_ERROR("Cannot store job %s: %s\n", row.id.c_str(), error.c_str());
    return FAILED;
  }
  return ADDED;
}

bool Job_Store::find_job(const std::string& key, Job_Row& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The id lookup runs before the name lookup, so a key that is one job's id and another job's
  // name finds the job with that id.
  for (const char* sql : {"SELECT id, name, definition, created FROM jobs WHERE id = ?",
                          "SELECT id, name, definition, created FROM jobs WHERE name = ?"}) {
    Stmt st(db_, sql);
    if (!st) return false;
    st.text(1, key);
    if (st.step() == SQLITE_ROW) {
      row = Job_Row{st.col_text(0), st.col_text(1), st.col_text(2), st.col_i64(3)};
      return true;
    }
  }
  return false;
}

std::vector<Job_Row> Job_Store::jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Job_Row> out;
  Stmt st(db_, "SELECT id, name, definition, created FROM jobs ORDER BY name");
  // A statement that fails to prepare gives an empty list, the same as having no jobs.
  while (st && st.step() == SQLITE_ROW)
    out.push_back(Job_Row{st.col_text(0), st.col_text(1), st.col_text(2), st.col_i64(3)});
  return out;
}

bool Job_Store::remove_job(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One transaction covers the three deletes, so a job never loses only part of its rows; alerts
  // go first because they are found through the runs being deleted.
  if (!exec("BEGIN IMMEDIATE")) return false;
  bool ok = true;
  for (const char* sql :
       {"DELETE FROM alerts WHERE run_id IN (SELECT id FROM runs WHERE job_id = ?)",
        "DELETE FROM runs WHERE job_id = ?", "DELETE FROM jobs WHERE id = ?"}) {
    Stmt st(db_, sql);
    if (!st) {
      ok = false;
      break;
    }
    st.text(1, id);
    ok = st.step() == SQLITE_DONE;
    if (!ok) break;
  }
  // sqlite3_changes counts only the last statement, the jobs delete, so removed is true only when
  // the job row existed. Otherwise the deletes are rolled back and false is returned.
  bool removed = ok && sqlite3_changes(db_) > 0;
  if (!ok || !exec(removed ? "COMMIT" : "ROLLBACK")) {
    VLOG_ERROR("Cannot remove job %s: %s\n", id.c_str(), sqlite3_errmsg(db_));
    // Also reached when COMMIT fails, so the transaction opened above is not left open on the
    // connection.
    exec("ROLLBACK");
    return false;
  }
  return removed;
}

bool Job_Store::save_run(const std::string& job_id, const Job_Run& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Upsert on the unique id: the first save of a run inserts it with a new seq, and later saves of
  // the same id update the columns in place and keep that seq. A run's place among its job's runs
  // is therefore fixed by its first save.
  Stmt st(db_,
          "INSERT INTO runs(id, job_id, state, start_time, end_time, code, message, progress,"
          " result, size, set_size, set_storage_size) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
          " ON CONFLICT(id) DO UPDATE SET state = excluded.state, start_time ="
          " excluded.start_time, end_time = excluded.end_time, code = excluded.code, message ="
          " excluded.message, progress = excluded.progress, result = excluded.result, size ="
          " excluded.size, set_size = excluded.set_size, set_storage_size ="
          " excluded.set_storage_size");
  bool ok = static_cast<bool>(st);
  if (ok) {
    st.text(1, run.id);
    st.text(2, job_id);
    st.i64(3, run.state);
    st.i64(4, run.start_time);
    st.i64(5, run.end_time);
    st.i64(6, run.code);
    st.text(7, run.message);
    st.text(8, json_spirit::write(Value(run.progress)));
    st.text(9, json_spirit::write(Value(run.result)));
    // Sizes are stored as signed 64-bit integers and cast back to uint64_t in last_run.
    st.i64(10, static_cast<int64_t>(run.size));
    st.i64(11, static_cast<int64_t>(run.set_size));
    st.i64(12, static_cast<int64_t>(run.set_storage_size));
    ok = st.step() == SQLITE_DONE;
  }
  if (!ok) {
    VLOG_ERROR("Cannot store run %s of job %s: %s\n", run.id.c_str(), job_id.c_str(),
               sqlite3_errmsg(db_));
    return false;
  }
  // Older runs beyond the kept number go, with their alerts.
  std::string keep = std::to_string(RUNS_KEPT);
  // Example: with RUNS_KEPT 20, saving a job's 21st run keeps the 20 highest seq values and
  // deletes the run with the lowest one, together with its alerts. The alerts go first because
  // their subquery needs the doomed runs still present. A failure in either delete is ignored, and
  // the save still returns true.
  for (std::string sql :
       {"DELETE FROM alerts WHERE run_id IN (SELECT id FROM runs WHERE job_id = ?1 AND seq NOT IN"
        " (SELECT seq FROM runs WHERE job_id = ?1 ORDER BY seq DESC LIMIT " +
            keep + "))",
        "DELETE FROM runs WHERE job_id = ?1 AND seq NOT IN (SELECT seq FROM runs WHERE job_id ="
        " ?1 ORDER BY seq DESC LIMIT " +
            keep + ")"}) {
    Stmt del(db_, sql);
    if (!del) break;
    del.text(1, job_id);
    del.step();
  }
  return true;
}

bool Job_Store::last_run(const std::string& job_id, Job_Run& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_,
          "SELECT id, state, start_time, end_time, code, message, progress, result, size,"
          " set_size, set_storage_size FROM runs WHERE job_id = ? ORDER BY seq DESC LIMIT 1");
  if (!st) return false;
  st.text(1, job_id);
  if (st.step() != SQLITE_ROW) return false;
  // Reset first, so fields whose stored JSON is unusable keep their defaults instead of values
  // left from the caller's earlier run.
  run = Job_Run();
  run.id = st.col_text(0);
  run.state = static_cast<int>(st.col_i64(1));
  run.start_time = st.col_i64(2);
  run.end_time = st.col_i64(3);
  run.code = static_cast<int>(st.col_i64(4));
  run.message = st.col_text(5);
  Value progress = parsed(st.col_text(6), Value(Array()));
  if (progress.type() == json_spirit::array_type) run.progress = progress.get_array();
  Value result = parsed(st.col_text(7), Value(Object()));
  if (result.type() == json_spirit::obj_type) run.result = result.get_obj();
  run.size = static_cast<uint64_t>(st.col_i64(8));
  run.set_size = static_cast<uint64_t>(st.col_i64(9));
  run.set_storage_size = static_cast<uint64_t>(st.col_i64(10));
  // completed is derived from the stored state; it is not a column of its own.
  run.completed = !job_state_is_active(run.state);
  return true;
}

std::vector<std::string> Job_Store::end_interrupted_runs(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> jobs;
  // Both statements below use this one literal list under the same lock, so the job ids returned
  // are exactly those whose runs the update changes.
  const char* active = "(3, 4, 6, 8, 20, 23)";
  {
    // Job ids are collected before the update, since afterwards no run is left in these states to
    // find them by.
    Stmt st(db_, std::string("SELECT DISTINCT job_id FROM runs WHERE state IN ") + active +
                     " ORDER BY job_id");
    while (st && st.step() == SQLITE_ROW) jobs.push_back(st.col_text(0));
  }
  Stmt st(db_, std::string("UPDATE runs SET state = ?, message = ?, end_time = ? WHERE state IN ") +
                   active);
  // On a failed prepare or step the job ids are still returned, though their runs were not
  // changed.
  if (!st) return jobs;
  st.i64(1, JOB_STATE_ERROR);
  st.text(2, message);
  // end_time is in seconds since the epoch, from time().
  st.i64(3, static_cast<int64_t>(time(nullptr)));
  if (st.step() != SQLITE_DONE)
    VLOG_ERROR("Cannot end the interrupted runs: %s\n", sqlite3_errmsg(db_));
  return jobs;
}

bool Job_Store::add_alert(const std::string& run_id, const Object& alert,
                          const std::string& delivery) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, "INSERT INTO alerts(run_id, doc, delivery) VALUES(?, ?, ?)");
  if (!st) return false;
  st.text(1, run_id);
  st.text(2, json_spirit::write(Value(alert)));
  st.text(3, delivery);
  if (st.step() == SQLITE_DONE) return true;
  VLOG_ERROR("Cannot store an alert of run %s: %s\n", run_id.c_str(), sqlite3_errmsg(db_));
  return false;
}

std::vector<Job_Alert_Row> Job_Store::alerts(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Job_Alert_Row> out;
  // Ordered by seq, that is, in the order the alerts were added.
  Stmt st(db_, "SELECT seq, run_id, doc, delivery FROM alerts WHERE run_id = ? ORDER BY seq");
  if (!st) return out;
  st.text(1, run_id);
  while (st.step() == SQLITE_ROW) {
    Value doc = parsed(st.col_text(2), Value(Object()));
    out.push_back(Job_Alert_Row{st.col_i64(0), st.col_text(1),
                                doc.type() == json_spirit::obj_type ? doc.get_obj() : Object(),
                                st.col_text(3)});
  }
  return out;
}

std::vector<Job_Alert_Row> Job_Store::pending_alerts(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Job_Alert_Row> out;
  // Oldest pending alerts come first; limit is written into the SQL as a number, and a limit of 0
  // yields none.
  Stmt st(db_,
          "SELECT seq, run_id, doc, delivery FROM alerts WHERE delivery = 'pending' ORDER"
          " BY seq LIMIT " +
              std::to_string(limit));
  while (st && st.step() == SQLITE_ROW) {
    Value doc = parsed(st.col_text(2), Value(Object()));
    out.push_back(Job_Alert_Row{st.col_i64(0), st.col_text(1),
                                doc.type() == json_spirit::obj_type ? doc.get_obj() : Object(),
                                st.col_text(3)});
  }
  return out;
}

bool Job_Store::set_delivery(int64_t seq, const std::string& delivery) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, "UPDATE alerts SET delivery = ? WHERE seq = ?");
  if (!st) return false;
  st.text(1, delivery);
  st.i64(2, seq);
  // True whenever the statement completes, even when no alert has that seq.
  return st.step() == SQLITE_DONE;
}

}  // namespace corvanta

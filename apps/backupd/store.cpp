/*
 * Keeps the backup service's catalog in one SQLite database: pools, committed backup-set documents
 * with the outcome of their last verify, per-resource flags and alerts. The query methods lock
 * mutex_ around their statements, and the multi-step writers (commit_set, mark_verified, prune)
 * run inside BEGIN IMMEDIATE so their reads and writes form one transaction. Set documents are
 * stored as JSON text and searched with json_extract; any key spliced into that SQL passes key_ok
 * first. set_pieces turns a set document into the objects it names, which prune and named_objects
 * both key as "pool/path" to decide which stored objects are still referenced.
 */
#include "apps/backupd/store.h"

#include "host/log.h"
#include "host/sqlite_stmt.h"
#include "host/storage/object_path.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

namespace js = json_spirit;

namespace corvanta {
namespace backupd {

namespace {

using Stmt = Sqlite_Stmt;

// Accepts 1 to 63 letters, digits and underscores only; these keys are pasted into json_extract
// paths in SQL text, so nothing else may reach them. "vm_id" passes; "a.b" or "x')" are refused.
bool key_ok(const std::string& k) {
  return !k.empty() && k.size() < 64 && std::all_of(k.begin(), k.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Missing keys and values of any other type both give "", so callers cannot tell an absent key
// from an empty string.
std::string text_of(const js::Object& o, const char* key) {
  auto* v = js::object_get_value(o, key);
  return v && (v->type() == js::str_type || v->type() == js::secure_str_type)
             ? std::string(v->get_text())
             : "";
}

// A missing key, or one holding a non-integer such as a float or a string, reads as 0.
int64_t int_of(const js::Object& o, const char* key) {
  auto* v = js::object_get_value(o, key);
  return v && v->type() == js::int_type ? v->get_int64() : 0;
}

// The verify outcome of columns first.. first+2 (state, time, problems) as
// {"state", "time", "problems"}; null when the set was never verified.
js::Value verify_of(Stmt& st, int first) {
  // Only the state column decides whether there is an outcome; an empty state means the set was
  // never verified.
  std::string state = st.col_text(first);
  if (state.empty()) return js::Value();
  js::Object o{{"state", js::Value(state)},
               {"time", js::Value(static_cast<int64_t>(sqlite3_column_int64(st.s, first + 1)))}};
  js::Value problems;
  // "problems" is added only when the stored note parses as a JSON array; otherwise the outcome
  // goes without it.
  if (js::read(st.col_text(first + 2), problems) && problems.type() == js::array_type)
    o.set("problems", problems);
  return o;
}

// The text of the first problem of a verify outcome.
std::string first_problem(const js::Value& verify) {
  // Only the first problem is used: path "a/b" with error "short read" gives "object 'a/b': short
  // read", no path gives just the error, and no problem gives "".
  const js::Array* problems =
      verify.type() == js::obj_type ? js::object_get_array(verify.get_obj(), "problems") : nullptr;
  if (!problems || problems->empty() || problems->front().type() != js::obj_type) return "";
  const js::Object& p = problems->front().get_obj();
  std::string text = text_of(p, "error");
  std::string path = text_of(p, "path");
  return path.empty() ? text : "object '" + path + "': " + text;
}

}  // namespace

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

bool Store::exec(const char* sql, std::string* error) {
  return sqlite_exec(db_, sql, error);
}

bool Store::open(const std::string& path, std::string& error) {
  // The catalog is the service's own: readable by its owner only.
  if (!sqlite_open_private(path, db_, error)) {
    error = "catalog: " + error;
    return false;
  }
  // Every statement is IF NOT EXISTS, so reopening an existing catalog keeps its data; the verify
  // columns are checked afterwards because an older sets table lacks them.
  return exec(
             "CREATE TABLE IF NOT EXISTS pools(uuid TEXT PRIMARY KEY, name TEXT NOT NULL,"
             " direct INTEGER NOT NULL, created INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS sets(seq INTEGER PRIMARY KEY AUTOINCREMENT, grp TEXT NOT "
             "NULL,"
             " uuid TEXT NOT NULL UNIQUE, doc TEXT NOT NULL, committed INTEGER NOT NULL);"
             "CREATE INDEX IF NOT EXISTS sets_grp ON sets(grp);"
             "CREATE TABLE IF NOT EXISTS resources(uuid TEXT PRIMARY KEY, flags TEXT NOT NULL);"
             "CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT "
             "NOT NULL,"
             " time INTEGER NOT NULL, doc TEXT NOT NULL);",
             &error) &&
         add_verify_columns(error);
}

// The outcome of the last verify of each set, added to catalogs made
// before verify existed.
bool Store::add_verify_columns(std::string& error) {
  bool present = false;
  {
    // Only verify_state is probed, since the three verify columns are added together by one exec.
    Stmt st(db_, "SELECT 1 FROM pragma_table_info('sets') WHERE name = 'verify_state'");
    if (!st) {
      error = std::string("catalog: ") + sqlite3_errmsg(db_);
      return false;
    }
    present = sqlite3_step(st.s) == SQLITE_ROW;
  }
  return present || exec(
                        "ALTER TABLE sets ADD COLUMN verify_state TEXT;"
                        "ALTER TABLE sets ADD COLUMN verify_time INTEGER;"
                        "ALTER TABLE sets ADD COLUMN verify_note TEXT;",
                        &error);
}

// The created time is the second of insertion; list_pools orders by it.
Result Store::create_pool(const Pool_Row& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, "INSERT INTO pools(uuid, name, direct, created) VALUES(?, ?, ?, ?)");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, row.uuid);
  st.text(2, row.name);
  st.i64(3, row.direct ? 1 : 0);
  st.i64(4, static_cast<int64_t>(time(nullptr)));
  int rc = sqlite3_step(st.s);
  // A duplicate uuid breaks the primary key and answers 409 rather than 500.
  if (rc == SQLITE_CONSTRAINT) return Result::fail(409, "pool " + row.uuid + " exists");
  if (rc != SQLITE_DONE) return Result::fail(500, sqlite3_errmsg(db_));
  return Result{201, ""};
}

// Returns false both for an unknown uuid and for a statement that failed to prepare; row is left
// untouched then.
bool Store::find_pool(const std::string& uuid, Pool_Row& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, "SELECT uuid, name, direct FROM pools WHERE uuid = ?");
  if (!st) return false;
  st.text(1, uuid);
  if (sqlite3_step(st.s) != SQLITE_ROW) return false;
  row.uuid = st.col_text(0);
  row.name = st.col_text(1);
  row.direct = sqlite3_column_int64(st.s, 2) != 0;
  return true;
}

std::vector<Pool_Row> Store::list_pools() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Pool_Row> out;
  // uuid breaks ties between pools created within the same second, so the order is stable.
  Stmt st(db_, "SELECT uuid, name, direct FROM pools ORDER BY created, uuid");
  while (st && sqlite3_step(st.s) == SQLITE_ROW)
    out.push_back(Pool_Row{st.col_text(0), st.col_text(1), sqlite3_column_int64(st.s, 2) != 0});
  return out;
}

Result Store::commit_set(const std::string& group, const js::Object& doc) {
  std::string uuid = text_of(doc, "uuid");
  if (uuid.empty()) return Result::fail(400, "the backup set has no \"uuid\"");
  // The document is serialized before the lock, so the lock covers only database work.
  std::string text = js::write(doc);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string err;
  // BEGIN IMMEDIATE takes the write lock now, so no other writer can commit the same uuid between
  // the lookup below and the insert.
  if (!exec("BEGIN IMMEDIATE", &err)) return Result::fail(500, err);
  auto rollback = [&](Result r) {
    exec("ROLLBACK");
    return r;
  };
  {
    Stmt st(db_, "SELECT doc, grp FROM sets WHERE uuid = ?");
    if (!st) return rollback(Result::fail(500, sqlite3_errmsg(db_)));
    st.text(1, uuid);
    // A retried commit is idempotent: the same group and an equal document answer 200 and change
    // nothing. Any difference answers 409, including the same uuid in another group, since uuid is
    // unique across the table.
    if (sqlite3_step(st.s) == SQLITE_ROW) {
      js::Value old;
      bool same = js::read(st.col_text(0), old) && old == js::Value(doc) && st.col_text(1) == group;
      if (same) return rollback(Result{200, ""});
      return rollback(
          Result::fail(409, "backup set " + uuid + " is already committed with other content"));
    }
  }
  Stmt ins(db_, "INSERT INTO sets(grp, uuid, doc, committed) VALUES(?, ?, ?, ?)");
  if (!ins) return rollback(Result::fail(500, sqlite3_errmsg(db_)));
  ins.text(1, group);
  ins.text(2, uuid);
  ins.text(3, text);
  ins.i64(4, static_cast<int64_t>(time(nullptr)));
  if (sqlite3_step(ins.s) != SQLITE_DONE) return rollback(Result::fail(500, sqlite3_errmsg(db_)));
  // A failed COMMIT is rolled back so the connection is not left inside a transaction.
  if (!exec("COMMIT", &err)) return rollback(Result::fail(500, err));
  return Result{201, ""};
}

Result Store::view_catalogs(const std::string& group, const js::Object& query, js::Array& rows) {
  std::string sql = "SELECT doc, verify_state, verify_time, verify_note FROM sets WHERE grp = ?";
  std::vector<const js::Value*> binds;
  std::string order = "ASC", sort;
  int64_t limit = -1;
  // "order", "sort" and "limit" are controls; every other key filters on the document's top-level
  // key of that name.
  for (auto& kv : query) {
    if (kv.first == "order") {
      std::string o = kv.second.type() == js::str_type ? kv.second.get_str() : "";
      if (o != "asc" && o != "desc")
        return Result::fail(400, "\"order\" must be \"asc\" or \"desc\"");
      order = o == "asc" ? "ASC" : "DESC";
    } else if (kv.first == "sort") {
      sort = kv.second.type() == js::str_type ? kv.second.get_str() : "";
      if (!key_ok(sort)) return Result::fail(400, "\"sort\" must name a document key");
    } else if (kv.first == "limit") {
      if (kv.second.type() != js::int_type || kv.second.get_int64() < 0)
        return Result::fail(400, "\"limit\" must be a non-negative integer");
      limit = kv.second.get_int64();
    } else {
      if (!key_ok(kv.first)) return Result::fail(400, "invalid filter key '" + kv.first + "'");
      if (kv.second.type() == js::obj_type || kv.second.type() == js::array_type)
        return Result::fail(400, "filter '" + kv.first + "' must be a scalar");
      // A null filter matches sets whose key is missing or null.
      if (kv.second.is_null())
        sql += " AND json_extract(doc, '$." + kv.first + "') IS NULL";
      else {
        // Values are bound as parameters and never pasted in; only key names, already checked by
        // key_ok, enter the SQL. {"vm_id": "v1", "limit": 2} gives "... grp = ? AND
        // json_extract(doc, '$.vm_id') = ? ORDER BY seq ASC LIMIT 2".
        sql += " AND json_extract(doc, '$." + kv.first + "') = ?";
        binds.push_back(&kv.second);
      }
    }
  }
  // seq breaks ties in the same direction, so equal sort values keep their commit order.
  if (!sort.empty())
    sql += " ORDER BY json_extract(doc, '$." + sort + "') " + order + ", seq " + order;
  else
    sql += " ORDER BY seq " + order;
  if (limit >= 0) sql += " LIMIT " + std::to_string(limit);
  // The lock is taken only once the SQL is built, after every request error has been answered.
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, sql);
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, group);
  // Filter parameters are numbered from 2, after the group, in the order their clauses were
  // appended, which matches binds.
  int i = 2;
  for (auto* v : binds) st.value(i++, *v);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    js::Value v;
    // Documents that no longer parse are skipped without error.
    if (!js::read(st.col_text(0), v)) continue;
    js::Value verify = verify_of(st, 1);
    // The outcome is attached as "verify" only for verified sets whose document is an object.
    if (!verify.is_null() && v.type() == js::obj_type) {
      js::Object doc = v.get_obj();
      doc.set("verify", verify);
      v = js::Value(std::move(doc));
    }
    rows.push_back(std::move(v));
  }
  if (rc != SQLITE_DONE) return Result::fail(500, sqlite3_errmsg(db_));
  return Result{200, ""};
}

Result Store::view_restore(const std::string& group, const js::Object& query, js::Array& rows) {
  std::string set_uuid = text_of(query, "set_uuid");
  std::string resource = text_of(query, "resource_uuid");
  std::string vm = text_of(query, "vm_id");
  if (set_uuid.empty()) return Result::fail(400, "\"set_uuid\" is required");
  std::lock_guard<std::mutex> lock(mutex_);
  js::Object target;
  int64_t target_seq = 0;
  js::Value target_verify;
  {
    Stmt st(db_,
            "SELECT doc, seq, verify_state, verify_time, verify_note FROM sets WHERE grp = ? AND "
            "uuid = ?");
    if (!st) return Result::fail(500, sqlite3_errmsg(db_));
    st.text(1, group);
    st.text(2, set_uuid);
    js::Value v;
    if (sqlite3_step(st.s) != SQLITE_ROW || !js::read(st.col_text(0), v) ||
        v.type() != js::obj_type)
      return Result::fail(404, "no backup set " + set_uuid);
    target = v.get_obj();
    target_seq = sqlite3_column_int64(st.s, 1);
    target_verify = verify_of(st, 2);
  }
  // A restore from a damaged set is refused before it starts, naming the
  // set at fault.
  auto refuse_damaged = [&](const std::string& uuid, const js::Value& verify) {
    std::string why = first_problem(verify);
    return Result::fail(409,
                        "backup set " + set_uuid + " cannot be restored: " +
                            (uuid == set_uuid ? "it" : "backup set " + uuid + " of its chain") +
                            " is marked damaged by verify" + (why.empty() ? "" : ": " + why));
  };
  auto damaged = [](const js::Value& verify) {
    return verify.type() == js::obj_type && text_of(verify.get_obj(), "state") == "damaged";
  };
  if ((!resource.empty() && text_of(target, "resource_uuid") != resource) ||
      (!vm.empty() && text_of(target, "vm_id") != vm))
    return Result::fail(404,
                        "backup set " + set_uuid + " does not belong to that resource and machine");
  std::string inc = text_of(target, "incarnation");
  // A set with no incarnation, or whose incarnation is its own uuid, is a full set and is restored
  // alone.
  if (inc.empty() || inc == set_uuid) {
    if (damaged(target_verify)) return refuse_damaged(set_uuid, target_verify);
    rows.push_back(target);
    return Result{200, ""};
  }
  struct Item {
    int64_t start, seq;
    js::Object doc;
    js::Value verify;
  };
  std::vector<Item> chain;
  Stmt st(db_,
          "SELECT doc, seq, verify_state, verify_time, verify_note FROM sets WHERE grp = ? AND "
          "json_extract(doc, '$.incarnation') = ?");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, group);
  st.text(2, inc);
  // The chain is every set of the same incarnation, machine and resource started no later than the
  // target.
  int64_t target_start = int_of(target, "backup_start_time");
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    js::Value v;
    if (!js::read(st.col_text(0), v) || v.type() != js::obj_type) continue;
    const js::Object& d = v.get_obj();
    if (text_of(d, "vm_id") != text_of(target, "vm_id") ||
        text_of(d, "resource_uuid") != text_of(target, "resource_uuid"))
      continue;
    int64_t start = int_of(d, "backup_start_time"), seq = sqlite3_column_int64(st.s, 1);
    // Later sets are left out, with ties on start time settled by seq. With full F at 100, A at
    // 200, target B at 300 and C at 400, the chain is F, A, B.
    if (start > target_start || (start == target_start && seq > target_seq)) continue;
    chain.push_back(Item{start, seq, d, verify_of(st, 2)});
  }
  std::sort(chain.begin(), chain.end(), [](const Item& a, const Item& b) {
    return a.start != b.start ? a.start < b.start : a.seq < b.seq;
  });
  // After sorting, the chain must begin with the full set whose uuid is the incarnation; otherwise
  // the restore is refused with 409.
  if (chain.empty() || text_of(chain.front().doc, "uuid") != inc)
    return Result::fail(409, "the chain of backup set " + set_uuid + " is broken: its full set " +
                                 inc + " is not in the catalog");
  // The whole chain is checked before any row is returned, so a damaged set anywhere refuses the
  // restore and names that set.
  for (auto& it : chain)
    if (damaged(it.verify)) return refuse_damaged(text_of(it.doc, "uuid"), it.verify);
  for (auto& it : chain) rows.push_back(std::move(it.doc));
  return Result{200, ""};
}

bool set_pieces(const js::Object& doc, std::vector<Piece_Ref>& out, std::string& error) {
  out.clear();
  const js::Array* pieces = js::object_get_array(doc, "pieces");
  // A set with no pieces is valid and names no objects.
  if (!pieces || pieces->empty()) return true;
  const js::Array* storages = js::object_get_array(doc, "storages");
  if (!storages || storages->empty()) {
    error = "the set names pieces but no storage pool (\"storages\")";
    return false;
  }
  // Only the last storage's pool_uuid is used, and every piece is placed in that pool.
  const js::Value& last = storages->back();
  const std::string* pool =
      last.type() == js::obj_type ? js::object_get_str(last.get_obj(), "pool_uuid") : nullptr;
  if (!pool) {
    error = "the set's storage pool is unknown";
    return false;
  }
  std::string uri = text_of(doc, "uri");
  for (auto& p : *pieces) {
    const std::string* path =
        p.type() == js::obj_type ? js::object_get_str(p.get_obj(), "path") : nullptr;
    if (!path) {
      error = "a piece has no \"path\"";
      return false;
    }
    // An empty path, or one made only of slashes, would name nothing below the set's uri.
    if (path->find_first_not_of('/') == std::string::npos) {
      error = "a piece has an empty \"path\"";
      return false;
    }
    Piece_Ref ref;
    ref.pool = *pool;
    // The piece path is joined under the set's uri before normalizing: uri "s1" with path "p/0"
    // becomes "s1/p/0".
    if (!normalize_object_path(uri + "/" + *path, ref.path, &error)) return false;
    ref.object = text_of(p.get_obj(), "object");
    const js::Value* size = js::object_get_value(p.get_obj(), "size");
    // Size is taken only from a positive integer; otherwise ref.size keeps its default.
    if (size && size->type() == js::int_type && size->get_int64() > 0)
      ref.size = static_cast<uint64_t>(size->get_int64());
    out.push_back(std::move(ref));
  }
  return true;
}

// The caller must hold mutex_; prune calls this inside its own transaction. Sets come ordered by
// start time, then seq, and documents that do not parse are skipped.
Result Store::group_sets_locked(const std::string& group, std::vector<Set_Row>& rows) {
  Stmt st(db_,
          "SELECT seq, uuid, doc, verify_state FROM sets WHERE grp = ? ORDER BY "
          "json_extract(doc, '$.backup_start_time'), seq");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, group);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    js::Value v;
    if (!js::read(st.col_text(2), v) || v.type() != js::obj_type) continue;
    rows.push_back(
        Set_Row{sqlite3_column_int64(st.s, 0), st.col_text(1), v.get_obj(), st.col_text(3)});
  }
  if (rc != SQLITE_DONE) return Result::fail(500, sqlite3_errmsg(db_));
  return Result{200, ""};
}

Result Store::group_sets(const std::string& group, std::vector<Set_Row>& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  return group_sets_locked(group, rows);
}

Result Store::mark_verified(const std::string& group, const std::vector<Verify_Mark>& marks,
                            int64_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string err;
  // Every mark is written in one transaction, so either all of them are recorded or none are.
  if (!exec("BEGIN IMMEDIATE", &err)) return Result::fail(500, err);
  Stmt st(db_,
          "UPDATE sets SET verify_state = ?, verify_time = ?, verify_note = ? WHERE grp = ? AND "
          "uuid = ?");
  if (!st) {
    Result r = Result::fail(500, sqlite3_errmsg(db_));
    exec("ROLLBACK");
    return r;
  }
  for (auto& m : marks) {
    // The statement is reset so it can be reused; all five parameters are bound again for each
    // mark.
    sqlite3_reset(st.s);
    st.text(1, m.state);
    st.i64(2, time);
    // Problems are stored as JSON text; verify_of reads them back. A uuid that matches no row
    // updates nothing and still counts as success.
    st.text(3, js::write(js::Value(m.problems)));
    st.text(4, group);
    st.text(5, m.uuid);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
      Result r = Result::fail(500, sqlite3_errmsg(db_));
      exec("ROLLBACK");
      return r;
    }
  }
  if (!exec("COMMIT", &err)) {
    exec("ROLLBACK");
    return Result::fail(500, err);
  }
  return Result{200, ""};
}

Result Store::prune(const std::string& group, const js::Object& filter,
                    const Retention_Rules& rules, int64_t utc_offset, bool dry_run,
                    Prune_Outcome& outcome) {
  // Each filter key must pass key_ok and each value must be a string, because it is compared with
  // the text of that document key.
  for (auto& kv : filter)
    if (!key_ok(kv.first) || kv.second.type() != js::str_type)
      return Result::fail(400, "prune filter '" + kv.first + "' must be a string");
  std::lock_guard<std::mutex> lock(mutex_);
  std::string err;
  if (!exec("BEGIN IMMEDIATE", &err)) return Result::fail(500, err);
  auto rollback = [&](Result r) {
    exec("ROLLBACK");
    return r;
  };
  std::vector<Set_Row> all;
  Result r = group_sets_locked(group, all);
  if (!r.ok()) return rollback(r);
  std::vector<const Set_Row*> chosen;
  std::vector<Retention_Set> input;
  for (auto& row : all) {
    bool match = true;
    for (auto& kv : filter)
      match = match && text_of(row.doc, kv.first.c_str()) == kv.second.get_str();
    if (!match) continue;
    chosen.push_back(&row);
    // Sets are grouped for retention by resource_uuid and vm_id joined with a newline.
    input.push_back(
        Retention_Set{row.uuid, text_of(row.doc, "incarnation"),
                      text_of(row.doc, "resource_uuid") + "\n" + text_of(row.doc, "vm_id"),
                      int_of(row.doc, "backup_start_time")});
  }
  std::vector<Retention_Decision> decisions = decide_retention(input, rules, utc_offset);
  std::set<std::string> gone;
  // decisions[i] is paired with chosen[i] by index.
  for (size_t i = 0; i < decisions.size(); ++i) {
    const js::Object& doc = chosen[i]->doc;
    js::Array reasons(decisions[i].reasons.begin(), decisions[i].reasons.end());
    outcome.decisions.push_back(
        js::Object{{"uuid", js::Value(decisions[i].uuid)},
                   {"vm_id", js::Value(text_of(doc, "vm_id"))},
                   {"vm_name", js::Value(text_of(doc, "vm_name"))},
                   {"type", js::Value(text_of(doc, "type"))},
                   {"start_time", js::Value(int_of(doc, "backup_start_time"))},
                   {"keep", js::Value(decisions[i].keep)},
                   {"reasons", js::Value(std::move(reasons))}});
    if (!decisions[i].keep) gone.insert(decisions[i].uuid);
  }
  // The objects of the sets that go, unless a set that stays (of any
  // machine or group) names them too.
  std::set<std::string> named_by_rest;
  std::vector<Piece_Ref> candidates;
  {
    // Every set of every group is read, so objects that another group's kept sets still name are
    // protected.
    Stmt st(db_, "SELECT grp, uuid, doc FROM sets");
    if (!st) return rollback(Result::fail(500, sqlite3_errmsg(db_)));
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      js::Value v;
      if (!js::read(st.col_text(2), v) || v.type() != js::obj_type) continue;
      // A set goes only if it is in this group and its uuid was decided away.
      bool goes = st.col_text(0) == group && gone.count(st.col_text(1));
      std::vector<Piece_Ref> pieces;
      std::string why;
      if (!set_pieces(v.get_obj(), pieces, why)) continue;
      for (auto& p : pieces) {
        if (goes)
          candidates.push_back(p);
        else
          named_by_rest.insert(p.pool + "/" + p.path);
      }
    }
  }
  // The insert fails for objects a kept set names and for repeats among the candidates, so each
  // object is listed once. If two dropped sets share p/0 and a kept set names p/1, p/0 is listed
  // once and p/1 never.
  for (auto& p : candidates)
    if (named_by_rest.insert(p.pool + "/" + p.path).second) outcome.objects.push_back(p);
  // A dry run, or a prune that drops nothing, rolls back; the outcome with its decisions and
  // objects is still filled in.
  if (dry_run || gone.empty()) return rollback(Result{200, ""});
  Stmt del(db_, "DELETE FROM sets WHERE grp = ? AND uuid = ?");
  if (!del) return rollback(Result::fail(500, sqlite3_errmsg(db_)));
  for (auto& uuid : gone) {
    sqlite3_reset(del.s);
    del.text(1, group);
    del.text(2, uuid);
    if (sqlite3_step(del.s) != SQLITE_DONE) return rollback(Result::fail(500, sqlite3_errmsg(db_)));
  }
  // No object is removed here; the caller removes outcome.objects only after this commit.
  if (!exec("COMMIT", &err)) return rollback(Result::fail(500, err));
  return Result{200, ""};
}

// Collects the pieces of every set as "pool/path", the same key prune uses. Sets whose document or
// pieces cannot be read are skipped.
Result Store::named_objects(std::set<std::string>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, "SELECT doc FROM sets");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    js::Value v;
    std::vector<Piece_Ref> pieces;
    std::string why;
    if (!js::read(st.col_text(0), v) || v.type() != js::obj_type ||
        !set_pieces(v.get_obj(), pieces, why))
      continue;
    for (auto& p : pieces) out.insert(p.pool + "/" + p.path);
  }
  if (rc != SQLITE_DONE) return Result::fail(500, sqlite3_errmsg(db_));
  return Result{200, ""};
}

Result Store::set_flags(const std::string& uuid, const js::Array& flags) {
  // Every flag is checked before the lock is taken, so a bad list changes nothing.
  for (auto& f : flags)
    if (f.type() != js::str_type) return Result::fail(400, "flags must be strings");
  std::lock_guard<std::mutex> lock(mutex_);
  // The upsert replaces a resource's whole flag list rather than merging into it.
  Stmt st(db_,
          "INSERT INTO resources(uuid, flags) VALUES(?, ?) ON CONFLICT(uuid) DO UPDATE SET flags = "
          "excluded.flags");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, uuid);
  st.text(2, js::write(js::Value(flags)));
  if (sqlite3_step(st.s) != SQLITE_DONE) return Result::fail(500, sqlite3_errmsg(db_));
  return Result{200, ""};
}

js::Array Store::resources(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  js::Array rows;
  // An empty uuid lists every resource sorted by uuid; a failed prepare gives an empty array.
  Stmt st(db_, uuid.empty() ? "SELECT uuid, flags FROM resources ORDER BY uuid"
                            : "SELECT uuid, flags FROM resources WHERE uuid = ?");
  if (!st) return rows;
  if (!uuid.empty()) st.text(1, uuid);
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    js::Value flags;
    // Stored flags that do not parse are returned as an empty array.
    if (!js::read(st.col_text(1), flags)) flags = js::Array();
    rows.push_back(js::Object{{"uuid", js::Value(st.col_text(0))}, {"flags", flags}});
  }
  return rows;
}

Result Store::add_alert(const js::Object& doc) {
  std::string kind = text_of(doc, "kind");
  // Requests may add only "job" and "servant" alerts; "storage" is left to raise_alert.
  if (kind != "job" && kind != "servant")
    return Result::fail(400, "\"kind\" must be \"job\" or \"servant\"");
  return insert_alert(kind, doc);
}

Result Store::raise_alert(const js::Object& doc) {
  return insert_alert("storage", doc);
}

Result Store::insert_alert(const std::string& kind, const js::Object& doc) {
  // Any "kind" or "time" in the document is overwritten, so the stored document always agrees with
  // its columns.
  js::Object d = doc;
  d.set("kind", kind);
  int64_t now = static_cast<int64_t>(time(nullptr));
  d.set("time", now);
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, "INSERT INTO alerts(kind, time, doc) VALUES(?, ?, ?)");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, kind);
  st.i64(2, now);
  st.text(3, js::write(js::Value(d)));
  if (sqlite3_step(st.s) != SQLITE_DONE) return Result::fail(500, sqlite3_errmsg(db_));
  return Result{201, ""};
}

js::Array Store::alerts(const std::string& kind, int64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  js::Array rows;
  // The inner query takes the newest rows up to limit, and the outer one puts them back in
  // oldest-first order. With ids 1 to 10 and limit 3 the result is 8, 9, 10; a negative limit
  // takes all.
  std::string sql = "SELECT doc FROM (SELECT id, doc FROM alerts";
  if (!kind.empty()) sql += " WHERE kind = ?";
  sql += " ORDER BY id DESC";
  if (limit >= 0) sql += " LIMIT " + std::to_string(limit);
  sql += ") ORDER BY id ASC";
  Stmt st(db_, sql);
  if (!st) return rows;
  if (!kind.empty()) st.text(1, kind);
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    js::Value v;
    if (js::read(st.col_text(0), v)) rows.push_back(std::move(v));
  }
  return rows;
}

}  // namespace backupd
}  // namespace corvanta

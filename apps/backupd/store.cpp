#include "apps/backupd/store.h"

#include "host/log.h"
#include "host/sqlite_stmt.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace js = json_spirit;

namespace corvanta {
namespace backupd {

namespace {

using Stmt = Sqlite_Stmt;

bool key_ok(const std::string& k) {
  return !k.empty() && k.size() < 64 && std::all_of(k.begin(), k.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::string text_of(const js::Object& o, const char* key) {
  auto* v = js::object_get_value(o, key);
  return v && (v->type() == js::str_type || v->type() == js::secure_str_type)
             ? std::string(v->get_text())
             : "";
}

int64_t int_of(const js::Object& o, const char* key) {
  auto* v = js::object_get_value(o, key);
  return v && v->type() == js::int_type ? v->get_int64() : 0;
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
  return exec(
      "CREATE TABLE IF NOT EXISTS pools(uuid TEXT PRIMARY KEY, name TEXT NOT NULL,"
      " direct INTEGER NOT NULL, created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS sets(seq INTEGER PRIMARY KEY AUTOINCREMENT, grp TEXT NOT NULL,"
      " uuid TEXT NOT NULL UNIQUE, doc TEXT NOT NULL, committed INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS sets_grp ON sets(grp);"
      "CREATE TABLE IF NOT EXISTS resources(uuid TEXT PRIMARY KEY, flags TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,"
      " time INTEGER NOT NULL, doc TEXT NOT NULL);",
      &error);
}

Result Store::create_pool(const Pool_Row& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, "INSERT INTO pools(uuid, name, direct, created) VALUES(?, ?, ?, ?)");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, row.uuid);
  st.text(2, row.name);
  st.i64(3, row.direct ? 1 : 0);
  st.i64(4, static_cast<int64_t>(time(nullptr)));
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_CONSTRAINT) return Result::fail(409, "pool " + row.uuid + " exists");
  if (rc != SQLITE_DONE) return Result::fail(500, sqlite3_errmsg(db_));
  return Result{201, ""};
}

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
  Stmt st(db_, "SELECT uuid, name, direct FROM pools ORDER BY created, uuid");
  while (st && sqlite3_step(st.s) == SQLITE_ROW)
    out.push_back(Pool_Row{st.col_text(0), st.col_text(1), sqlite3_column_int64(st.s, 2) != 0});
  return out;
}

Result Store::commit_set(const std::string& group, const js::Object& doc) {
  std::string uuid = text_of(doc, "uuid");
  if (uuid.empty()) return Result::fail(400, "the backup set has no \"uuid\"");
  std::string text = js::write(doc);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string err;
  if (!exec("BEGIN IMMEDIATE", &err)) return Result::fail(500, err);
  auto rollback = [&](Result r) {
    exec("ROLLBACK");
    return r;
  };
  {
    Stmt st(db_, "SELECT doc, grp FROM sets WHERE uuid = ?");
    if (!st) return rollback(Result::fail(500, sqlite3_errmsg(db_)));
    st.text(1, uuid);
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
  if (!exec("COMMIT", &err)) return rollback(Result::fail(500, err));
  return Result{201, ""};
}

Result Store::view_catalogs(const std::string& group, const js::Object& query, js::Array& rows) {
  std::string sql = "SELECT doc FROM sets WHERE grp = ?";
  std::vector<const js::Value*> binds;
  std::string order = "ASC", sort;
  int64_t limit = -1;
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
      if (kv.second.is_null())
        sql += " AND json_extract(doc, '$." + kv.first + "') IS NULL";
      else {
        sql += " AND json_extract(doc, '$." + kv.first + "') = ?";
        binds.push_back(&kv.second);
      }
    }
  }
  if (!sort.empty())
    sql += " ORDER BY json_extract(doc, '$." + sort + "') " + order + ", seq " + order;
  else
    sql += " ORDER BY seq " + order;
  if (limit >= 0) sql += " LIMIT " + std::to_string(limit);
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt st(db_, sql);
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, group);
  int i = 2;
  for (auto* v : binds) st.value(i++, *v);
  int rc;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    js::Value v;
    if (js::read(st.col_text(0), v)) rows.push_back(std::move(v));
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
  {
    Stmt st(db_, "SELECT doc, seq FROM sets WHERE grp = ? AND uuid = ?");
    if (!st) return Result::fail(500, sqlite3_errmsg(db_));
    st.text(1, group);
    st.text(2, set_uuid);
    js::Value v;
    if (sqlite3_step(st.s) != SQLITE_ROW || !js::read(st.col_text(0), v) ||
        v.type() != js::obj_type)
      return Result::fail(404, "no backup set " + set_uuid);
    target = v.get_obj();
    target_seq = sqlite3_column_int64(st.s, 1);
  }
  if ((!resource.empty() && text_of(target, "resource_uuid") != resource) ||
      (!vm.empty() && text_of(target, "vm_id") != vm))
    return Result::fail(404,
                        "backup set " + set_uuid + " does not belong to that resource and machine");
  std::string inc = text_of(target, "incarnation");
  if (inc.empty() || inc == set_uuid) {
    rows.push_back(target);
    return Result{200, ""};
  }
  struct Item {
    int64_t start, seq;
    js::Object doc;
  };
  std::vector<Item> chain;
  Stmt st(db_,
          "SELECT doc, seq FROM sets WHERE grp = ? AND json_extract(doc, '$.incarnation') = ?");
  if (!st) return Result::fail(500, sqlite3_errmsg(db_));
  st.text(1, group);
  st.text(2, inc);
  int64_t target_start = int_of(target, "backup_start_time");
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    js::Value v;
    if (!js::read(st.col_text(0), v) || v.type() != js::obj_type) continue;
    const js::Object& d = v.get_obj();
    if (text_of(d, "vm_id") != text_of(target, "vm_id") ||
        text_of(d, "resource_uuid") != text_of(target, "resource_uuid"))
      continue;
    int64_t start = int_of(d, "backup_start_time"), seq = sqlite3_column_int64(st.s, 1);
    if (start > target_start || (start == target_start && seq > target_seq)) continue;
    chain.push_back(Item{start, seq, d});
  }
  std::sort(chain.begin(), chain.end(), [](const Item& a, const Item& b) {
    return a.start != b.start ? a.start < b.start : a.seq < b.seq;
  });
  if (chain.empty() || text_of(chain.front().doc, "uuid") != inc)
    return Result::fail(409, "the chain of backup set " + set_uuid + " is broken: its full set " +
                                 inc + " is not in the catalog");
  for (auto& it : chain) rows.push_back(std::move(it.doc));
  return Result{200, ""};
}

Result Store::set_flags(const std::string& uuid, const js::Array& flags) {
  for (auto& f : flags)
    if (f.type() != js::str_type) return Result::fail(400, "flags must be strings");
  std::lock_guard<std::mutex> lock(mutex_);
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
  Stmt st(db_, uuid.empty() ? "SELECT uuid, flags FROM resources ORDER BY uuid"
                            : "SELECT uuid, flags FROM resources WHERE uuid = ?");
  if (!st) return rows;
  if (!uuid.empty()) st.text(1, uuid);
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    js::Value flags;
    if (!js::read(st.col_text(1), flags)) flags = js::Array();
    rows.push_back(js::Object{{"uuid", js::Value(st.col_text(0))}, {"flags", flags}});
  }
  return rows;
}

Result Store::add_alert(const js::Object& doc) {
  std::string kind = text_of(doc, "kind");
  if (kind != "job" && kind != "servant")
    return Result::fail(400, "\"kind\" must be \"job\" or \"servant\"");
  js::Object d = doc;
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

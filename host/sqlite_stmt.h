// SQLite as the services keep their state in it: sqlite_open_private() opens
// (creating) a database readable by its owner only, in WAL mode with full
// sync; Sqlite_Stmt is one prepared statement with typed binds and column
// reads. Header only: a user links SQLite itself (PkgConfig::SQLITE3).
// A statement is used by one thread (under its connection's lock).
#pragma once

#include "json/value.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvanta {

struct Sqlite_Stmt {
  sqlite3_stmt* s = nullptr;
  Sqlite_Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) s = nullptr;
  }
  ~Sqlite_Stmt() {
    if (s) sqlite3_finalize(s);
  }
  Sqlite_Stmt(const Sqlite_Stmt&) = delete;
  Sqlite_Stmt& operator=(const Sqlite_Stmt&) = delete;
  explicit operator bool() const { return s != nullptr; }
  void text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void i64(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
  // Binds a JSON scalar the way json_extract() reports it.
  bool value(int i, const json_spirit::Value& v) {
    switch (v.type()) {
      case json_spirit::str_type:
      case json_spirit::secure_str_type:
        text(i, std::string(v.get_text()));
        return true;
      case json_spirit::int_type:
        i64(i, v.get_int64());
        return true;
      case json_spirit::bool_type:
        i64(i, v.get_bool() ? 1 : 0);
        return true;
      case json_spirit::real_type:
        sqlite3_bind_double(s, i, v.get_real());
        return true;
      case json_spirit::null_type:
        sqlite3_bind_null(s, i);
        return true;
      default:
        return false;
    }
  }
  int step() { return sqlite3_step(s); }
  std::string col_text(int c) {
    const unsigned char* t = sqlite3_column_text(s, c);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(s, c)))
             : "";
  }
  int64_t col_i64(int c) { return sqlite3_column_int64(s, c); }
};

// Runs statements without results; false with error (when given) set to
// SQLite's message.
inline bool sqlite_exec(sqlite3* db, const char* sql, std::string* error = nullptr) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    if (error) *error = msg ? msg : "sqlite error";
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// Opens path (created mode 0600; an older file more open than that is closed
// up: SQLite gives its journal files the database file's mode) with a busy
// time-out of 10 s, WAL journal and full sync. False with error set (and db
// left for the caller to close) when it cannot.
inline bool sqlite_open_private(const std::string& path, sqlite3*& db, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::fchmod(fd, 0600) != 0) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open '" + path + "': " + (db ? sqlite3_errmsg(db) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db, 10000);
  char* msg = nullptr;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                   &msg) != SQLITE_OK) {
    error = "cannot set up '" + path + "': " + (msg ? msg : "sqlite error");
    sqlite3_free(msg);
    return false;
  }
  return true;
}

}  // namespace corvanta

// Store: the service's state in SQLite: pools, the catalog of backup sets,
// resource flags and alerts. One connection guarded by a mutex; every
// operation is one transaction. Thread-safe.
#pragma once

#include "json/value.h"

#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace corvanta {
namespace backupd {

struct Pool_Row {
  std::string uuid;
  std::string name;
  bool direct = false;
};

// Result of an operation that can fail for the caller's reasons (status 4xx)
// or ours (500).
struct Result {
  int status = 200;
  std::string error;
  bool ok() const { return status >= 200 && status < 300; }
  static Result fail(int status, std::string text) { return Result{status, std::move(text)}; }
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool open(const std::string& path, std::string& error);

  Result create_pool(const Pool_Row& row);
  bool find_pool(const std::string& uuid, Pool_Row& row);
  std::vector<Pool_Row> list_pools();

  // Stores a set document of a group. The same document again is accepted;
  // another document under an existing uuid is refused (409).
  Result commit_set(const std::string& group, const json_spirit::Object& doc);
  // "catalogs": equality filters on document keys, "order", "sort", "limit".
  Result view_catalogs(const std::string& group, const json_spirit::Object& query,
                       json_spirit::Array& rows);
  // "restore": the chain full -> ... -> requested set, in apply order.
  Result view_restore(const std::string& group, const json_spirit::Object& query,
                      json_spirit::Array& rows);

  Result set_flags(const std::string& uuid, const json_spirit::Array& flags);
  // Rows {"uuid", "flags"} of one resource (uuid given) or all.
  json_spirit::Array resources(const std::string& uuid);

  Result add_alert(const json_spirit::Object& doc);
  json_spirit::Array alerts(const std::string& kind, int64_t limit);

 private:
  bool exec(const char* sql, std::string* error = nullptr);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace backupd
}  // namespace corvanta

// Store: the service's state in SQLite: pools, the catalog of backup sets,
// resource flags and alerts. One connection guarded by a mutex; every
// operation is one transaction. Thread-safe.
#pragma once

#include "host/storage/retention.h"
#include "json/value.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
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

// One stored object that a set names: the pool it is in (the set's last
// storage), its normalised path in the pool ("<uri>/<piece path>"), the
// disk volume it belongs to ("object") and its disk bytes ("size").
struct Piece_Ref {
  std::string pool, path, object;
  uint64_t size = 0;
};

// The pieces of a set document; false with a reason when a piece or the
// storage entry is malformed. A set without pieces needs no storage.
bool set_pieces(const json_spirit::Object& doc, std::vector<Piece_Ref>& out, std::string& error);

// One catalog entry as verify and prune see it.
struct Set_Row {
  int64_t seq = 0;
  std::string uuid;
  json_spirit::Object doc;
  std::string verify_state;  // "", "ok" or "damaged"
};

// The outcome of one verify for one set: "ok", or "damaged" with the
// problems found in it or in the sets its chain needs.
struct Verify_Mark {
  std::string uuid, state;
  json_spirit::Array problems;
};

struct Prune_Outcome {
  // Per set, oldest first: {"uuid", "vm_id", "vm_name", "type",
  // "start_time", "keep", "reasons"}.
  json_spirit::Array decisions;
  // Objects the removed sets named and no remaining set names.
  std::vector<Piece_Ref> objects;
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
  // "restore": the chain full -> ... -> requested set, in apply order;
  // refused (409) when a set of the chain is marked damaged.
  Result view_restore(const std::string& group, const json_spirit::Object& query,
                      json_spirit::Array& rows);

  // Every set of a group, oldest first (start time, then commit order).
  Result group_sets(const std::string& group, std::vector<Set_Row>& rows);
  // Records verify outcomes, all in one transaction.
  Result mark_verified(const std::string& group, const std::vector<Verify_Mark>& marks,
                       int64_t time);
  // Decides retention over the sets of group whose document keys equal the
  // filter's strings (per machine: resource and machine id) and, unless
  // dry_run, deletes the sets that go, in one transaction.
  Result prune(const std::string& group, const json_spirit::Object& filter,
               const Retention_Rules& rules, int64_t utc_offset, bool dry_run,
               Prune_Outcome& outcome);
  // Every object some set names, as "<pool>/<path>".
  Result named_objects(std::set<std::string>& out);

  Result set_flags(const std::string& uuid, const json_spirit::Array& flags);
  // Rows {"uuid", "flags"} of one resource (uuid given) or all.
  json_spirit::Array resources(const std::string& uuid);

  // An alert filed by a client: "kind" "job" or "servant".
  Result add_alert(const json_spirit::Object& doc);
  // An alert the service raises itself (kind "storage").
  Result raise_alert(const json_spirit::Object& doc);
  json_spirit::Array alerts(const std::string& kind, int64_t limit);

 private:
  bool exec(const char* sql, std::string* error = nullptr);
  bool add_verify_columns(std::string& error);
  Result insert_alert(const std::string& kind, const json_spirit::Object& doc);
  Result group_sets_locked(const std::string& group, std::vector<Set_Row>& rows);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace backupd
}  // namespace corvanta

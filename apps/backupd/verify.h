// Verify_Run: one verify of stored backup sets by the storage service.
//
// plan() picks the sets (the uuids asked for, or those whose document keys
// equal the filter's strings, or those of one pool) and adds every set their
// restore chains need. run() reads each piece of those sets from its pool's
// directory through the block image reader, which checks every checksum, the
// record numbering and the end record; it also checks that the image belongs
// to its set (the set uuid of the image's superblock) and holds the disk
// bytes the catalog says. Nothing is written but the catalog marks: each set
// read is marked "ok" or "damaged", and every set whose chain holds a
// damaged one (read or not) is marked "damaged" too. When something is
// damaged an alert is raised.
//
// status() may be called from any thread while run() goes on; cancel() asks
// run() to stop after the piece being read (nothing is marked then).
#pragma once

#include "apps/backupd/store.h"
#include "json/value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvanta {
namespace backupd {

// 16 raw bytes as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case).
std::string uuid_text(const uint8_t bytes[16]);

struct Verify_Request {
  std::string group = "cnware";
  std::vector<std::string> sets;  // set uuids; empty = all that match
  json_spirit::Object filter;     // document key -> string
  std::string pool;               // only sets stored in this pool, when not empty

  // From {"group"?, "sets"?, "filter"?, "pool"?}; false with a reason.
  bool load(const json_spirit::Object& body, std::string& error);
};

class Verify_Run {
 public:
  // pool_dir: the directory of a pool's objects.
  Verify_Run(std::string id, Store& store, std::function<std::string(const std::string&)> pool_dir,
             Verify_Request request);

  // Chooses the sets and pieces to read; an error status (404 for a set the
  // catalog does not hold) when the request cannot be served.
  Result plan();
  // Reads every piece, marks the sets and raises the alert.
  void run();
  void cancel() { cancel_ = true; }
  // {"id", "state" ("running", "done", "canceled", "failed"), "sets",
  // "objects", "objects_done", "bytes", "bytes_done", "seconds", and when
  // done "problems" [{"set", "object", "path", "offset", "error",
  // "breaks"}], "damaged_sets", "clean_sets", "error"}.
  json_spirit::Object status() const;
  bool finished() const { return finished_; }

 private:
  struct Item {
    size_t set;  // index into sets_
    Piece_Ref piece;
    uint64_t stored = 0;  // object size on disk (0 when missing)
  };
  struct Problem {
    size_t set;
    std::string object, path, error;
    uint64_t offset = 0;
  };

  bool check(const Item& item, Problem& problem);
  void finish(const std::vector<Problem>& problems);

  std::string id_;
  Store& store_;
  std::function<std::string(const std::string&)> pool_dir_;
  Verify_Request request_;
  std::vector<Set_Row> all_;  // every set of the group, oldest first
  std::vector<size_t> sets_;  // indexes into all_ of the sets read
  std::vector<Item> items_;
  std::vector<Problem> planned_problems_;  // sets whose pieces cannot be named
  uint64_t total_bytes_ = 0;
  int64_t started_ns_ = 0;

  std::atomic<uint64_t> bytes_done_{0}, objects_done_{0};
  std::atomic<int64_t> ended_ns_{0};
  std::atomic<bool> cancel_{false}, finished_{false};
  mutable std::mutex mutex_;  // guards the outcome below
  std::string state_ = "running", error_;
  json_spirit::Array problems_, damaged_, clean_;
};

}  // namespace backupd
}  // namespace corvanta

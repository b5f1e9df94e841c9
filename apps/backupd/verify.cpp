/*
 * Verifies stored backup sets without rewriting them. Verify_Request::load checks the request
 * body. Verify_Run::plan reads the group's sets from the Store, picks the requested ones plus the
 * earlier sets their restore chains need, and lists every piece with its on-disk size. run() then
 * reads each piece through check() and hands the problems to finish(). finish() spreads damage
 * down each chain, writes the marks in one Store call and raises an alert. status() may run on
 * another thread at the same time: progress lives in atomics, and the final outcome is published
 * under mutex_ together with finished_.
 */
#include "apps/backupd/verify.h"

#include "host/log.h"
#include "host/storage/client_io.h"
#include "host/storage/image.h"
#include "json/lookup.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace js = json_spirit;

namespace corvanta {
namespace backupd {

namespace {

// Uses the steady clock, so durations stay right if the wall clock is changed; the values only
// make sense as differences.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A missing key and a non-string value both come back as the empty string, so callers compare them
// as equal.
std::string text_of(const js::Object& o, const char* key) {
  const std::string* s = js::object_get_str(o, key);
  return s ? *s : std::string();
}

// Sets of one machine share this key (the restore chain never leaves it).
std::string machine_of(const js::Object& doc) {
  return text_of(doc, "resource_uuid") + "\n" + text_of(doc, "vm_id");
}

std::string pool_of(const js::Object& doc) {
  const js::Array* storages = js::object_get_array(doc, "storages");
  if (!storages || storages->empty() || storages->back().type() != js::obj_type) return "";
  return text_of(storages->back().get_obj(), "pool_uuid");
}

}  // namespace

// The buffer holds 36 characters plus the terminating NUL.
std::string uuid_text(const uint8_t b[16]) {
  char s[37];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return s;
}

// Keys that are absent keep their defaults. Filter values are checked to be strings here, which
// lets plan() call get_str() on them without checking again.
bool Verify_Request::load(const js::Object& body, std::string& error) {
  try {
    if (js::object_get_value(body, "group")) group = js::object_get_str_or_throw(body, "group");
    if (const js::Value* v = js::object_get_value(body, "sets")) {
      if (v->type() != js::array_type) throw std::runtime_error("\"sets\" must be an array");
      for (auto& s : v->get_array()) {
        if (s.type() != js::str_type || s.get_str().empty())
          throw std::runtime_error("\"sets\" must hold set uuids");
        sets.push_back(s.get_str());
      }
    }
    if (const js::Value* v = js::object_get_value(body, "filter")) {
      if (v->type() != js::obj_type) throw std::runtime_error("\"filter\" must be an object");
      for (auto& kv : v->get_obj())
        if (kv.second.type() != js::str_type)
          throw std::runtime_error("filter '" + kv.first + "' must be a string");
      filter = v->get_obj();
    }
    if (js::object_get_value(body, "pool")) pool = js::object_get_str_or_throw(body, "pool");
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // The group has a default, so this fails only when the body gives "group" as an empty string.
  if (group.empty()) {
    error = "\"group\" must not be empty";
    return false;
  }
  return true;
}

Verify_Run::Verify_Run(std::string id, Store& store,
                       std::function<std::string(const std::string&)> pool_dir,
                       Verify_Request request)
    : id_(std::move(id)),
      store_(store),
      pool_dir_(std::move(pool_dir)),
      request_(std::move(request)) {}

// started_ns_ is set before the catalog is read, so the time status() reports includes planning.
Result Verify_Run::plan() {
  started_ns_ = now_ns();
  Result r = store_.group_sets(request_.group, all_);
  if (!r.ok()) return r;
  // A set matches when every filter key equals the document's string (a missing key counts as "")
  // and, if a pool is asked for, the set's last storage is in that pool.
  auto matches = [&](const Set_Row& row) {
    for (auto& kv : request_.filter)
      if (text_of(row.doc, kv.first.c_str()) != kv.second.get_str()) return false;
    return request_.pool.empty() || pool_of(row.doc) == request_.pool;
  };
  std::vector<bool> chosen(all_.size(), false);
  if (!request_.sets.empty()) {
    // Each uuid must name a set that also passes the filter and the pool. A set that exists but
    // fails them gets 404, just like an unknown uuid. Repeating a uuid marks the same index twice
    // and adds nothing.
    for (auto& uuid : request_.sets) {
      size_t i = 0;
      while (i < all_.size() && (all_[i].uuid != uuid || !matches(all_[i]))) ++i;
      if (i == all_.size()) return Result::fail(404, "no backup set " + uuid);
      chosen[i] = true;
    }
  } else {
    for (size_t i = 0; i < all_.size(); ++i) chosen[i] = matches(all_[i]);
  }
  // Each chosen incremental needs the sets of its chain before it (all_ is
  // oldest first, in the order the restore view applies them).
  std::vector<bool> read(chosen);
  for (size_t i = 0; i < all_.size(); ++i) {
    if (!chosen[i]) continue;
    std::string inc = text_of(all_[i].doc, "incarnation");
    // A set with no incarnation, or whose incarnation is its own uuid, is treated as the start of
    // a chain, so no earlier set is added for it.
    if (inc.empty() || inc == all_[i].uuid) continue;
    // Only earlier sets of the same machine and incarnation are added. For example, with all_ =
    // [F, I1, I2], all in incarnation F and I2 chosen, read becomes {F, I1, I2}.
    for (size_t j = 0; j < i; ++j)
      if (text_of(all_[j].doc, "incarnation") == inc &&
          machine_of(all_[j].doc) == machine_of(all_[i].doc))
        read[j] = true;
  }
  for (size_t i = 0; i < all_.size(); ++i) {
    if (!read[i]) continue;
    // This index into sets_ is what Item::set and Problem::set refer to.
    size_t set = sets_.size();
    sets_.push_back(i);
    std::vector<Piece_Ref> pieces;
    std::string why;
    // A set whose pieces cannot be listed has nothing to read. Its problem is kept for run(), so
    // the set still ends up marked damaged.
    if (!set_pieces(all_[i].doc, pieces, why)) {
      planned_problems_.push_back(Problem{set, "", "", "the set's pieces cannot be read: " + why});
      continue;
    }
    for (auto& p : pieces) {
      Item item{set, p, 0};
      struct stat st;
      // A missing or non-regular object leaves stored at 0. It then adds nothing to total_bytes_,
      // and check() reports it later.
      if (::stat((pool_dir_(p.pool) + "/" + p.path).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        item.stored = static_cast<uint64_t>(st.st_size);
      total_bytes_ += item.stored;
      items_.push_back(std::move(item));
    }
  }
  VLOG_INFO("Verify %s: %d sets, %d objects, %Q bytes to read.\n", id_.c_str(),
            static_cast<int>(sets_.size()), static_cast<int>(items_.size()), total_bytes_);
  return Result{200, ""};
}

// Reads one piece; false with the problem filled when it is damaged.
bool Verify_Run::check(const Item& item, Problem& problem) {
  const Set_Row& row = all_[sets_[item.set]];
  problem = Problem{item.set, item.piece.object, item.piece.path, "", 0};
  std::string dir = pool_dir_(item.piece.pool);
  struct stat st;
  if (::stat((dir + "/" + item.piece.path).c_str(), &st) != 0) {
    problem.error =
        errno == ENOENT ? "missing object" : std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  Client_IO_Ex io;
  Client_IO_Base::Options options;
  if (!io.connect("file://" + dir, options) ||
      !io.open(item.piece.path, Client_IO_Base::MODE_READ)) {
    problem.error = "cannot read: " + io.error();
    return false;
  }
  // During the read, progress is the base plus the bytes read so far. Afterwards it is set to base
  // plus the size from plan(), so a failed or short read still adds exactly what total_bytes_
  // counted for this piece.
  uint64_t base = bytes_done_.load();
  Image_Block_Reader reader;
  bool ok = reader.read_blocks_align(
      io,
      [&](const char*, size_t, uint64_t) {
        bytes_done_ = base + io.bytes_read();
        return !cancel_;
      },
      0);
  bytes_done_ = base + item.stored;
  if (!ok) {
    // The consumer stops only when cancel_ is set. The piece is not reported as damaged, and run()
    // sees cancel_ on its next loop and stops.
    if (reader.consumer_stopped()) return true;  // canceled
    problem.offset = reader.error_offset();
    // The reader's text names the object and the offset; keep its reason.
    std::string e = reader.error();
    // If "byte offset" is not in the text, the outer find starts at npos and also returns npos, so
    // the whole reader error is kept.
    size_t colon = e.find(": ", e.find("byte offset"));
    problem.error = colon == std::string::npos ? e : e.substr(colon + 2);
    return false;
  }
  // Backups write their set's uuid into each image; a set whose uuid is no
  // uuid cannot be matched.
  std::string owner = uuid_text(reader.set_uuid()), want = row.uuid;
  for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The size check comes first, so want[8] is in range. A set uuid that is not in uuid form (36
  // characters with '-' at index 8) is never compared with the image's uuid.
  if (want.size() == owner.size() && want[8] == '-' && want != owner) {
    problem.offset = 24;  // the set uuid in the superblock
    problem.error = "the object belongs to another backup set (" + owner + ")";
    return false;
  }
  // A size of 0 in the catalog skips this check.
  if (item.piece.size && reader.disk_bytes() != item.piece.size) {
    problem.error = "the object holds " + std::to_string(reader.disk_bytes()) +
                    " disk bytes where the set names " + std::to_string(item.piece.size);
    return false;
  }
  return true;
}

void Verify_Run::run() {
  // Problems found while planning go first, so finish() treats them like read failures.
  std::vector<Problem> problems = planned_problems_;
  for (const Item& item : items_) {
    if (cancel_) break;
    Problem p;
    if (!check(item, p)) {
      VLOG_WARNING("Verify %s: backup set %s, object '%s' at byte offset %Q: %s.\n", id_.c_str(),
                   all_[sets_[item.set]].uuid.c_str(), p.path.c_str(), p.offset, p.error.c_str());
      problems.push_back(std::move(p));
    }
    ++objects_done_;
  }
  // On cancel nothing is marked and the outcome arrays stay empty. status() then shows "canceled"
  // without problems.
  if (cancel_) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = "canceled";
    ended_ns_ = now_ns();
    finished_ = true;
    return;
  }
  finish(problems);
}

void Verify_Run::finish(const std::vector<Problem>& problems) {
  // A damaged set breaks itself and every later set of its chain.
  std::map<size_t, js::Array> own;  // index into all_ -> its problems
  for (auto& p : problems) {
    size_t i = sets_[p.set];
    own[i].push_back(js::Object{{"set", js::Value(all_[i].uuid)},
                                {"object", js::Value(p.object)},
                                {"path", js::Value(p.path)},
                                {"offset", js::Value(p.offset)},
                                {"error", js::Value(p.error)}});
  }
  // Each damaged set breaks itself and every later set of the same machine and incarnation, even
  // sets that were not read.
  std::map<size_t, std::set<size_t>> breaks;  // damaged set -> sets it breaks
  for (auto& o : own) {
    size_t i = o.first;
    breaks[i].insert(i);
    std::string inc = text_of(all_[i].doc, "incarnation");
    if (inc.empty()) continue;
    for (size_t j = i + 1; j < all_.size(); ++j)
      if (text_of(all_[j].doc, "incarnation") == inc &&
          machine_of(all_[j].doc) == machine_of(all_[i].doc))
        breaks[i].insert(j);
  }
  std::map<size_t, js::Array> marks;  // every broken set -> the problems that break it
  js::Array report;
  for (auto& o : own) {
    js::Array broken;
    for (size_t j : breaks[o.first]) broken.push_back(js::Value(all_[j].uuid));
    for (auto& p : o.second) {
      js::Object q = p.get_obj();
      q.set("breaks", broken);
      report.push_back(q);
      // A set broken by several damaged sets collects the problems of all of them.
      for (size_t j : breaks[o.first]) marks[j].push_back(p);
    }
  }
  std::vector<Verify_Mark> updates;
  js::Array damaged, clean;
  for (auto& m : marks) {
    updates.push_back(Verify_Mark{all_[m.first].uuid, "damaged", m.second});
    damaged.push_back(js::Value(all_[m.first].uuid));
  }
  // Only sets that were read can be marked "ok". An unread set gets a mark only when damage breaks
  // it.
  for (size_t i : sets_) {
    if (marks.count(i)) continue;
    updates.push_back(Verify_Mark{all_[i].uuid, "ok", js::Array()});
    clean.push_back(js::Value(all_[i].uuid));
  }
  int64_t when = static_cast<int64_t>(time(nullptr));
  // If recording fails, the alert is still raised; the run ends as "failed" with the reason in
  // error_.
  Result r = store_.mark_verified(request_.group, updates, when);
  if (!r.ok()) VLOG_ERROR("Verify %s: cannot mark the sets: %s\n", id_.c_str(), r.error.c_str());
  if (!damaged.empty()) {
    Result a = store_.raise_alert(js::Object{
        {"level", js::Value("error")},
        {"code", js::Value("verify_damaged")},
        {"params", js::Array{js::Value(static_cast<int64_t>(report.size())), damaged}},
        {"message", js::Value("verify " + id_ + " found " + std::to_string(report.size()) +
                              " damaged or missing " + "pieces; " + std::to_string(damaged.size()) +
                              " backup sets cannot be restored")}});
    if (!a.ok())
      VLOG_ERROR("Verify %s: cannot raise the alert: %s\n", id_.c_str(), a.error.c_str());
  }
  VLOG_INFO("Verify %s done: %d sets clean, %d damaged, %d problems, %Q bytes read.\n", id_.c_str(),
            static_cast<int>(clean.size()), static_cast<int>(damaged.size()),
            static_cast<int>(report.size()), bytes_done_.load());
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = r.ok() ? "done" : "failed";
  if (!r.ok()) error_ = "the outcome could not be recorded in the catalog: " + r.error;
  problems_ = std::move(report);
  damaged_ = std::move(damaged);
  clean_ = std::move(clean);
  ended_ns_ = now_ns();
  finished_ = true;
}

js::Object Verify_Run::status() const {
  int64_t end = ended_ns_.load();
  // ended_ns_ stays 0 while running, so the time so far is measured against now.
  double seconds = static_cast<double>((end ? end : now_ns()) - started_ns_) / 1e9;
  js::Object s{{"id", js::Value(id_)},
               {"sets", js::Value(static_cast<int64_t>(sets_.size()))},
               {"objects", js::Value(static_cast<int64_t>(items_.size()))},
               {"objects_done", js::Value(objects_done_.load())},
               {"bytes", js::Value(total_bytes_)},
               {"bytes_done", js::Value(bytes_done_.load())},
               {"seconds", js::Value(seconds)}};
  std::lock_guard<std::mutex> lock(mutex_);
  s.set("state", state_);
  // The outcome arrays appear only after finish() or a cancel has set finished_ under the same
  // mutex.
  if (finished_) {
    s.set("problems", problems_);
    s.set("damaged_sets", damaged_);
    s.set("clean_sets", clean_);
  }
  if (!error_.empty()) s.set("error", error_);
  return s;
}

}  // namespace backupd
}  // namespace corvanta

/*
 * Implements the host's job framework: checking a JSON job definition into a Job_Definition, uuid
 * text/byte conversion, and the Job whose run is opened by begin_run, started on a thread kept in
 * Job_Threads, and ended once by complete(). Every change to a run goes through Job::change(),
 * which refuses work before begin_run or after complete, updates run_ and the shared activity
 * record under mutex_, then signals the state event and calls the listener outside the lock while
 * in_flight_ counts those calls. complete() and release_listener() wait for in_flight_ to reach
 * zero, and wait_completed() waits for done_, so an ended run is reported only after every
 * listener call has returned. Job_Event_Handler and write_job_alert are the run's reporting paths
 * and also pass through change().
 */
#include "host/framework/job.h"

#include "host/framework/job_names.h"
#include "host/framework/yajl_handler.h"
#include "host/log.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <ace/OS_NS_sys_time.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Counts Job objects alive: the constructor adds one and the destructor removes one, and
// Job::instances() reads it so the host can wait for zero.
std::atomic<long> g_instances{0};

// Most alerts one run keeps.
constexpr size_t MAX_RUN_ALERTS = 10000;

// Wall-clock seconds since the epoch, used for the record's start_time and last_run_time and for
// alert times.
int64_t now_seconds() {
  return static_cast<int64_t>(time(nullptr));
}

// A null record (before begin_run opens it) reads as state 0. The acquire load pairs with the
// release store in Job::set_state_locked, so a reader also sees what was written before the state.
int32_t load_state(const Job_Activity* a) {
  return a ? __atomic_load_n(&a->state, __ATOMIC_ACQUIRE) : 0;
}

// ---- definition checks: each throws Bad_Key with the message for the user

struct Bad_Key : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Wraps a key path in single quotes for error text, so "rate_limits.bytes_per_second" reads
// 'rate_limits.bytes_per_second'.
std::string quoted(const std::string& key) {
  return "'" + key + "'";
}

// Rejects bytes 0x00-0x1f and 0x7f only; bytes 0x80 and up pass, so UTF-8 names are accepted.
bool no_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Looks up key in o but names path in the message, so a nested key such as "id" inside "target" is
// reported as 'target.id'. Absent and not required returns null for the caller to fall back on its
// default.
const Value* member(const Object& o, const char* key, const std::string& path, bool required) {
  const Value* v = json_spirit::object_get_value(o, key);
  if (!v && required) throw Bad_Key(quoted(path) + " is required");
  return v;
}

// Returns false and leaves out untouched when an optional key is absent, which keeps the member's
// default. Both plain and secure strings are accepted; the length check comes before the NUL
// check, so an oversized string reports its size first.
bool text_of(const Object& o, const char* key, const std::string& path, bool required, size_t max,
             std::string& out) {
  const Value* v = member(o, key, path, required);
  if (!v) return false;
  if (v->type() != json_spirit::str_type && v->type() != json_spirit::secure_str_type)
    throw Bad_Key(quoted(path) + " must be a string");
  std::string_view t = v->get_text();
  if (t.size() > max)
    throw Bad_Key(quoted(path) + " must be at most " + std::to_string(max) + " bytes");
  if (t.find('\0') != std::string_view::npos)
    throw Bad_Key(quoted(path) + " must not hold a NUL character");
  out.assign(t.data(), t.size());
  return true;
}

// Only int_type values pass: a float, a string or a value stored as uint64 (above INT64_MAX) is
// refused like an out-of-range number. Example: retry_count 150 with max 100 throws "'retry_count'
// must be a whole number from 0 to 100". An absent key returns fallback without a check.
int64_t whole_number(const Object& o, const char* key, const std::string& path, int64_t min,
                     int64_t max, int64_t fallback) {
  const Value* v = member(o, key, path, false);
  if (!v) return fallback;
  if (v->type() != json_spirit::int_type || v->is_uint64() || v->get_int64() < min ||
      v->get_int64() > max)
    throw Bad_Key(quoted(path) + " must be a whole number from " + std::to_string(min) + " to " +
                  std::to_string(max));
  return v->get_int64();
}

// Top-level only: the key serves as its own path. Absent means false; a string "true" or a number
// is refused.
bool flag(const Object& o, const char* key) {
  const Value* v = member(o, key, key, false);
  if (!v) return false;
  if (v->type() != json_spirit::bool_type) throw Bad_Key(quoted(key) + " must be true or false");
  return v->get_bool();
}

// Always required: throws "is required" when absent, and "must be an object" for any other type.
const Object& object_member(const Object& o, const char* key, const std::string& path) {
  const Value* v = member(o, key, path, true);
  if (v->type() != json_spirit::obj_type) throw Bad_Key(quoted(path) + " must be an object");
  return v->get_obj();
}

// Every key of o must be one of keys; the first stranger throws. in is the parent's path, so an
// extra key "x" in rate_limits reports 'rate_limits.x', and at top level (in empty) just 'x'.
void only_keys(const Object& o, std::initializer_list<const char*> keys, const std::string& in) {
  for (auto& m : o) {
    bool known = false;
    for (const char* k : keys) known = known || m.first == k;
    if (!known) throw Bad_Key("unknown key " + quoted(in.empty() ? m.first : in + "." + m.first));
  }
}

// The host's job threads: joinable, joined once they have ended (by the
// next spawn or join_threads()). Never destroyed: a thread may outlive main.
class Job_Threads {
 public:
  // Allocated once and never deleted, so threads still running at process exit never find their
  // mutex or map destroyed.
  static Job_Threads& instance() {
    static Job_Threads* threads = new Job_Threads;
    return *threads;
  }
  // Throws std::system_error when no thread can be made.
  void spawn(std::function<void()> f) {
    // Ended threads are reaped before each spawn, so the map holds only threads still running or
    // not yet joined.
    join_ended();
    // The lock is held while the thread is made and stored, so the new thread cannot record itself
    // ended before threads_ holds it. A std::system_error from std::thread leaves the map
    // unchanged and reaches the caller.
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t id = ++next_;
    threads_[id] = std::thread([this, id, f = std::move(f)]() mutable {
      f();
      // Destroys the callable, and with it its captures (such as a Job_Ptr), before the id is
      // filed as ended; a join therefore never waits on a thread still releasing its job.
      f = nullptr;
      std::lock_guard<std::mutex> l(mutex_);
      ended_.push_back(id);
    });
  }
  // Moves the ended threads out under the lock and joins them after it, so a join never holds
  // mutex_ while another thread needs it to file its own end.
  void join_ended() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint64_t id : ended_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      ended_.clear();
    }
    for (auto& t : done) t.join();
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;
  uint64_t next_ = 0;
};

}  // namespace

// ---- names and uuids

const char* job_state_name(int state) {
  // Fixed names for the Job_State values; any other number gives "UNKNOWN".
  switch (state) {
    case JOB_STATE_IDLE:
      return "IDLE";
    case JOB_STATE_RUNNING:
      return "RUNNING";
    case JOB_STATE_PAUSING:
      return "PAUSING";
    case JOB_STATE_COMPLETING:
      return "COMPLETING";
    case JOB_STATE_COMPLETED:
      return "COMPLETED";
    case JOB_STATE_CANCELING:
      return "CANCELING";
    case JOB_STATE_CANCELED:
      return "CANCELED";
    case JOB_STATE_ERROR:
      return "ERROR";
    case JOB_STATE_SKIPPED:
      return "SKIPPED";
    case JOB_STATE_ABORTING:
      return "ABORTING";
    case JOB_STATE_SWITCHING:
      return "SWITCHING";
    default:
      return "UNKNOWN";
  }
}

// A run in these states has not ended; IDLE, COMPLETED, CANCELED, ERROR and SKIPPED are outside
// the list and so count as inactive.
bool job_state_is_active(int state) {
  switch (state) {
    case JOB_STATE_RUNNING:
    case JOB_STATE_PAUSING:
    case JOB_STATE_COMPLETING:
    case JOB_STATE_CANCELING:
    case JOB_STATE_ABORTING:
    case JOB_STATE_SWITCHING:
      return true;
    default:
      return false;
  }
}

// CANCELED counts here but is not active, so complete() maps only CANCELING and ABORTING to
// CANCELED.
bool job_state_is_canceled(int state) {
  return state == JOB_STATE_CANCELING || state == JOB_STATE_CANCELED || state == JOB_STATE_ABORTING;
}

// Accepts exactly 36 characters with '-' at offsets 8, 13, 18 and 23 and 32 hex digits of either
// case between them; each pair of digits makes one byte, high nibble first. bytes is written only
// when the whole text parses, so a failed parse leaves it unchanged.
bool uuid_to_bytes(const std::string& text, uint8_t bytes[16]) {
  if (text.size() != 36) return false;
  uint8_t out[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = 0, lo = 0;
    auto hex = [](char c, int& v) {
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return false;
      return true;
    };
    // Example: "3f" gives hi 3 and lo 15, stored as 0x3f.
    if (!hex(text[i], hi) || !hex(text[i + 1], lo)) return false;
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  memcpy(bytes, out, sizeof out);
  return true;
}

std::string uuid_from_bytes(const uint8_t b[16]) {
  // 32 hex digits, 4 dashes and the terminating NUL need 37 bytes; the output is always lower
  // case.
  char out[37];
  snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return out;
}

std::string make_job_uuid() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    VLOG_WARNING("No random bytes from OpenSSL for a uuid; using the C library's\n");
    for (auto& c : b) c = static_cast<uint8_t>(random());
  }
  // Forces the version nibble to 4 and the top two variant bits of byte 8 to 10, so the text reads
  // as a random version 4 uuid.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return uuid_from_bytes(b);
}

bool job_id_ok(const std::string& id) {
  // Example: "db.backup-1" passes; ".hidden", an empty id, a 65-character id or "a/b" fail.
  // isalnum is given an unsigned char, so bytes above 0x7f are not passed as negative values.
  if (id.empty() || id.size() > Job_Definition::MAX_ID || id[0] == '.') return false;
  for (unsigned char c : id)
    if (!isalnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// ---- source and options

yajl_gen_status Job_Source::generate(yajl_gen generator) const {
  // A source that keeps its JSON writes it unchanged; only a source without one is rebuilt from id
  // and name.
  if (!json().is_null()) return yajl_gen_value(generator, json());
  Object o;
  o.set("id", id_);
  o.set("name", name_);
  return yajl_gen_value(generator, Value(std::move(o)));
}

yajl_gen_status Job_Options::generate(yajl_gen generator) const {
  // Writes {} when no JSON is kept, so the generator always receives an object.
  return yajl_gen_value(generator, json().is_null() ? Value(Object()) : json());
}

// Any value is kept as given; id and name are taken only when the value is an object and
// object_get finds them, otherwise they stay empty.
Job_Source_Value::Job_Source_Value(Value value) : value_(std::move(value)) {
  if (value_.type() != json_spirit::obj_type) return;
  std::string s;
  if (json_spirit::object_get(value_.get_obj(), "id", s)) set_id(s);
  if (json_spirit::object_get(value_.get_obj(), "name", s)) set_name(s);
}

// ---- definition

bool Job_Definition::load(const Object& o, std::string& error) {
  // Everything is parsed into the local d and assigned to *this only after every check passes, so
  // on any failure the definition is left as it was and error holds the first message.
  Job_Definition d;
  try {
    only_keys(o,
              {"id",
               "uid",
               "name",
               "type",
               "subtype",
               "host_id",
               "agent",
               "job_revision",
               "retry_count",
               "retry_interval",
               "max_seconds_retry",
               "resumption_buffer_size",
               "rate_limits",
               "server_side_dedup",
               "pre_action",
               "post_action",
               "precondition",
               "ignore_pre_action_failure",
               "ignore_post_action_failure",
               "run_post_action_always",
               "backup_protection_password",
               "schedules",
               "target",
               "source",
               "options"},
              "");
    // The 1024-byte read limit is checked first; job_id_ok then applies the stricter MAX_ID rule.
    text_of(o, "id", "id", true, 1024, d.id_);
    if (!job_id_ok(d.id_))
      throw Bad_Key("'id' must be 1 to " + std::to_string(MAX_ID) +
                    " letters, digits, '_', '.' or '-', not starting with '.'");
    // Only the parse result matters; the bytes themselves are discarded after the check.
    uint8_t bytes[16];
    text_of(o, "uid", "uid", true, 64, d.uid_);
    if (!uuid_to_bytes(d.uid_, bytes))
      throw Bad_Key("'uid' must be a uuid (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
    text_of(o, "name", "name", true, MAX_NAME, d.name_);
    if (d.name_.empty() || !no_control(d.name_))
      throw Bad_Key("'name' must be 1 to " + std::to_string(MAX_NAME) +
                    " bytes without control characters");
    // whole_number treats an absent key as the fallback, so this required lookup is what makes
    // "type" mandatory; the same holds for "subtype" below.
    member(o, "type", "type", true);
    // Type 1 or 2 only: backup or restore.
    d.type_ = static_cast<int>(whole_number(o, "type", "type", 1, 2, 0));
    member(o, "subtype", "subtype", true);
    d.subtype_ = static_cast<int>(whole_number(o, "subtype", "subtype", 0, 1000, 0));
    // Each type allows its own subtypes: backup 1, 2 or 3, restore 23 or 24. For example type 2
    // with subtype 1 is refused.
    if (d.type_ == JOB_DEFINITION_BACKUP && d.subtype_ != JOB_DEFINITION_SUBTYPE_FULL &&
        d.subtype_ != JOB_DEFINITION_SUBTYPE_INCREMENTAL &&
        d.subtype_ != JOB_DEFINITION_SUBTYPE_CUMULATIVE)
      throw Bad_Key("'subtype' of a backup must be 1 (full), 2 (incremental) or 3 (cumulative)");
    if (d.type_ == JOB_DEFINITION_RESTORE && d.subtype_ != JOB_DEFINITION_SUBTYPE_DISK &&
        d.subtype_ != JOB_DEFINITION_SUBTYPE_VM)
      throw Bad_Key("'subtype' of a restore must be 23 (disk restore) or 24 (machine restore)");
    text_of(o, "host_id", "host_id", false, 1024, d.host_id_);
    text_of(o, "agent", "agent", false, 1024, d.agent_);
    d.job_revision_ = whole_number(o, "job_revision", "job_revision", 0, INT64_MAX, 0);
    // Fallbacks are the member defaults of d, so an absent retry_count gives 0, retry_interval 60
    // and max_seconds_retry 600.
    d.retry_count_ = static_cast<int>(
        whole_number(o, "retry_count", "retry_count", 0, MAX_RETRY_COUNT, d.retry_count_));
    d.retry_interval_ = static_cast<int>(whole_number(o, "retry_interval", "retry_interval", 0,
                                                      MAX_RETRY_INTERVAL, d.retry_interval_));
    d.max_seconds_retry_ = static_cast<int>(whole_number(
        o, "max_seconds_retry", "max_seconds_retry", 0, MAX_SECONDS_RETRY, d.max_seconds_retry_));
    d.resumption_buffer_size_ =
        static_cast<uint64_t>(whole_number(o, "resumption_buffer_size", "resumption_buffer_size", 0,
                                           static_cast<int64_t>(MAX_RESUMPTION_BUFFER), 0));
    // rate_limits is optional, but when present it must be an object holding nothing besides
    // "bytes_per_second".
    if (member(o, "rate_limits", "rate_limits", false)) {
      const Object& r = object_member(o, "rate_limits", "rate_limits");
      only_keys(r, {"bytes_per_second"}, "rate_limits");
      d.rate_limits_.bytes_per_second = static_cast<uint64_t>(
          whole_number(r, "bytes_per_second", "rate_limits.bytes_per_second", 0, INT64_MAX, 0));
    }
    d.server_side_dedup_ = flag(o, "server_side_dedup");
    text_of(o, "pre_action", "pre_action", false, MAX_SCRIPT, d.pre_action_);
    text_of(o, "post_action", "post_action", false, MAX_SCRIPT, d.post_action_);
    text_of(o, "precondition", "precondition", false, MAX_SCRIPT, d.precondition_);
    d.ignore_pre_action_failure_ = flag(o, "ignore_pre_action_failure");
    d.ignore_post_action_failure_ = flag(o, "ignore_post_action_failure");
    d.run_post_action_always_ = flag(o, "run_post_action_always");
    // The password is read without a length limit or a NUL check, and is stored in a
    // Secure_String.
    if (const Value* v = member(o, "backup_protection_password", "", false)) {
      if (v->type() != json_spirit::str_type && v->type() != json_spirit::secure_str_type)
        throw Bad_Key("'backup_protection_password' must be a string");
      std::string_view t = v->get_text();
      d.backup_protection_password_.assign(t.data(), t.size());
    }
    // Each schedule must be an object whose "type" key, if present, is 0..1000; other keys in a
    // schedule are not checked, and the array is stored whole.
    if (const Value* v = member(o, "schedules", "schedules", false)) {
      if (v->type() != json_spirit::array_type)
        throw Bad_Key("'schedules' must be an array of objects");
      size_t i = 0;
      for (auto& e : v->get_array()) {
        std::string path = "schedules[" + std::to_string(i++) + "]";
        if (e.type() != json_spirit::obj_type) throw Bad_Key(quoted(path) + " must be an object");
        whole_number(e.get_obj(), "type", path + ".type", 0, 1000, 0);
      }
      d.schedules_ = v->get_array();
    }
    if (member(o, "target", "target", false)) {
      const Object& t = object_member(o, "target", "target");
      only_keys(t, {"id", "name", "device_id"}, "target");
      text_of(t, "id", "target.id", false, 1024, d.target_.id);
      text_of(t, "name", "target.name", false, 1024, d.target_.name);
      text_of(t, "device_id", "target.device_id", false, 1024, d.target_.device_id);
    }
    // "source" and "options" are required objects, each copied into a shared value; copies of the
    // definition share these pointers.
    d.source_ = std::make_shared<Job_Source_Value>(Value(object_member(o, "source", "source")));
    d.options_ = std::make_shared<Job_Options_Value>(Value(object_member(o, "options", "options")));
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  *this = std::move(d);
  return true;
}

// A null part is refused and the current one kept, so source() and options() keep a value after
// load.
bool Job_Definition::set_source(Job_Source_Ptr source) {
  if (!source) return false;
  source_ = std::move(source);
  return true;
}

bool Job_Definition::set_options(Job_Options_Ptr options) {
  if (!options) return false;
  options_ = std::move(options);
  return true;
}

// ---- progress and runs

const char* VM_Job_Progress::state_name(int state) {
  switch (state) {
    case STATE_PENDING:
      return "PENDING";
    case STATE_RUNNING:
      return "RUNNING";
    case STATE_COMPLETED:
      return "COMPLETED";
    case STATE_FAILED:
      return "FAILED";
    case STATE_SKIPPED:
      return "SKIPPED";
    default:
      return "UNKNOWN";
  }
}

// state_name is added next to the numeric state so readers need not know the numbers.
Object VM_Job_Progress::to_object() const {
  Object o;
  o.set("uuid", uuid);
  o.set("name", name);
  o.set("status", status);
  o.set("title", title);
  o.set("total_bytes", total_bytes);
  o.set("processed_bytes", processed_bytes);
  o.set("virtual_disk_count", virtual_disk_count);
  o.set("processed_virtual_disk_count", processed_virtual_disk_count);
  o.set("start_time", start_time);
  o.set("end_time", end_time);
  o.set("state", state);
  o.set("state_name", state_name(state));
  return o;
}

// completed is not part of the object; state and end_time carry the end of the run.
Object Job_Run::to_object() const {
  Object o;
  o.set("run_id", id);
  o.set("state", state);
  o.set("state_name", job_state_name(state));
  o.set("start_time", start_time);
  o.set("end_time", end_time);
  o.set("code", code);
  o.set("message", message);
  o.set("progress", progress);
  o.set("alerts", alerts);
  o.set("result", result);
  o.set("size", size);
  o.set("set_size", set_size);
  o.set("set_storage_size", set_storage_size);
  return o;
}

// ---- state event

int Job_State_Event::wait(const ACE_Time_Value* timeout, int use_absolute_time) {
  // signalled_ is read and cleared only under mutex_, which lets signal() and a waiter meet
  // without losing a wake-up.
  std::unique_lock<std::mutex> lock(mutex_);
  bool got = true;
  if (!timeout) {
    cond_.wait(lock, [this] { return signalled_; });
  } else {
    ACE_Time_Value relative = *timeout;
    // An absolute deadline becomes a relative wait; a deadline already past is clamped to zero.
    // Example: a deadline 2.5 s ahead gives 2 s and 500000 us, a wait of 2500000 us.
    if (use_absolute_time) {
      relative = *timeout - ACE_OS::gettimeofday();
      if (relative < ACE_Time_Value::zero) relative = ACE_Time_Value::zero;
    }
    auto limit =
        std::chrono::microseconds(static_cast<int64_t>(relative.sec()) * 1000000 + relative.usec());
    // The predicate form returns true at once when a signal came before the wait began.
    got = cond_.wait_for(lock, limit, [this] { return signalled_; });
  }
  if (!got) {
    errno = ETIME;
    return -1;
  }
  // Clearing here consumes the signal: one signal satisfies one wait.
  signalled_ = false;
  return 0;
}

int Job_State_Event::signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting the flag under the lock and notifying after it means a waiter that checks the flag
    // cannot miss the signal.
    signalled_ = true;
  }
  cond_.notify_one();
  return 0;
}

int Job_State_Event::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
  return 0;
}

// ---- job

void intrusive_ptr_add_ref(const Job* job) {
  // Relaxed suffices for an increment; the deleting decrement below uses acq_rel so every earlier
  // use of the job happens before its deletion.
  job->refs_.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(const Job* job) {
  // Deletes on the 1 -> 0 step only, so the thread that drops the last Job_Ptr destroys the job.
  if (job->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
}

Job::Job(const Job_Definition& definition) : definition_(definition) {
  g_instances.fetch_add(1);
}

Job::~Job() {
  g_instances.fetch_sub(1);
}

long Job::instances() {
  return g_instances.load();
}

void Job::join_threads() {
  Job_Threads::instance().join_ended();
}

template <typename F>
bool Job::change(unsigned what, F&& f) {
  // The mutation runs under mutex_ and only while a run is open and not completed. The listener is
  // read under the lock and counted in in_flight_ before the lock is dropped, so complete() and
  // release_listener() can wait for this call to return.
  Job_Listener* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_ || run_.completed) return false;
    f();
    listener = listener_;
    if (listener) ++in_flight_;
  }
  // Signalled before the listener is called; a thread waiting on state_event() may therefore wake
  // before the listener hears of the change.
  if (what & Job_Listener::STATE) state_event_.signal();
  if (listener) {
    listener->job_changed(*this, what);
    std::lock_guard<std::mutex> lock(mutex_);
    // The last of the concurrent listener calls wakes complete() or release_listener().
    if (--in_flight_ == 0) completed_cond_.notify_all();
  }
  return true;
}

// Caller holds mutex_ and the record is open. The record and the run snapshot are written together
// so state() and run() agree.
void Job::set_state_locked(int state) {
  __atomic_store_n(&activity_->state, state, __ATOMIC_RELEASE);
  run_.state = state;
}

bool Job::begin_run(const std::string& run_id, Job_Listener* listener) {
  uint8_t run_bytes[16], uid_bytes[16];
  // Both uuids are checked before the lock is taken, so a bad run id leaves the job unopened and
  // free for another begin_run.
  if (!uuid_to_bytes(run_id, run_bytes) || !uuid_to_bytes(definition_.uid(), uid_bytes)) {
    VLOG_ERROR("Job %s: a run needs a uuid for the run and the definition\n",
               definition_.id().c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opened_) {
      VLOG_ERROR("Job %s: a run was opened on this job already\n", definition_.id().c_str());
      return false;
    }
    // On failure opened_ stays false, so the host may try again on the same Job.
    if (activity_.open(definition_.id(), true, true, 0750) != 0) {
      VLOG_ERROR("Job %s: cannot create its activity record\n", definition_.id().c_str());
      return false;
    }
    Job_Activity* a = activity_.get();
    // Every record field is set here, so nothing from an earlier run under the same definition id
    // carries over. The order gives the record's start_time first, copied into run_ after it.
    __atomic_store_n(&a->state, JOB_STATE_IDLE, __ATOMIC_RELEASE);
    a->reserved = 0;
    a->start_time = now_seconds();
    a->last_run_time = 0;
    memcpy(a->uid, uid_bytes, sizeof a->uid);
    memcpy(a->id, run_bytes, sizeof a->id);
    a->size = a->set_size = a->set_storage_size = 0;
    run_ = Job_Run();
    run_.id = run_id;
    run_.start_time = a->start_time;
    // The state is RUNNING before the record is flushed and before opened_ is set, so the first
    // change() already sees an active run.
    set_state_locked(JOB_STATE_RUNNING);
    activity_.sync();
    listener_ = listener;
    opened_ = true;
  }
  VLOG_INFO("Job %s (%s): run %s begins\n", definition_.name().c_str(), definition_.id().c_str(),
            run_id.c_str());
  return true;
}

int Job::start(const Object* options) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only checked here; start_i is called without the lock, so a complete() on another thread
    // between the two is possible and change() will then refuse the run's reports.
    if (!opened_ || run_.completed) {
      VLOG_ERROR("Job %s: start without an open run\n", definition_.id().c_str());
      return -1;
    }
  }
  int rc = start_i(options);
  if (rc != 0) {
    // The failure is recorded first so complete() finds ERROR, which is not active, and keeps the
    // message "the job did not start".
    Job_Event_Handler(this).handle_failure(rc, "the job did not start");
    complete();
  }
  return rc;
}

int Job::cancel() {
  // Only an active run can be asked to stop; IDLE, COMPLETED, CANCELED, ERROR and SKIPPED give -1.
  if (!job_state_is_active(state())) return -1;
  int rc = stop_i(nullptr);
  if (rc != 0) rc = abort_i(static_cast<const Object*>(nullptr));
  return rc;
}

bool Job::wait_completed(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // done_ is set only at the very end of complete(), after every listener call has returned.
  return completed_cond_.wait_for(lock, timeout, [this] { return done_; });
}

void Job::release_listener() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Once cleared, change() and complete() read a null listener and make no new calls; the wait
  // covers calls already counted in in_flight_.
  listener_ = nullptr;
  completed_cond_.wait(lock, [this] { return in_flight_ == 0; });
}

void Job::set_job_thread() {
  std::lock_guard<std::mutex> lock(mutex_);
  job_thread_ = std::this_thread::get_id();
}

bool Job::is_job_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_thread_ == std::this_thread::get_id();
}

void Job::complete() {
  Job_Listener* listener = nullptr;
  Job_Run ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call, or a call before begin_run, returns at once; the listener is told of the end
    // only once.
    if (!opened_ || run_.completed) return;
    Job_Activity* a = activity_.get();
    int s = load_state(a);
    // A state still active means the run reported no outcome. Example: CANCELING gives CANCELED
    // with "canceled" unless a message is present; RUNNING gives ERROR and replaces any message.
    if (job_state_is_active(s)) {
      if (job_state_is_canceled(s)) {
        s = JOB_STATE_CANCELED;
        if (run_.message.empty()) run_.message = "canceled";
      } else {
        s = JOB_STATE_ERROR;
        run_.message = "the run ended without an outcome";
      }
    }
    // Default words only when the run left none; handle_paused leaves IDLE with "paused", so its
    // message stays.
    if (run_.message.empty()) {
      if (s == JOB_STATE_SKIPPED) run_.message = "skipped: the job is not active now";
      if (s == JOB_STATE_IDLE) run_.message = "not run: its precondition does not hold";
      if (s == JOB_STATE_COMPLETED) run_.message = "completed";
    }
    set_state_locked(s);
    // A last_run_time the run set after start_time is kept; zero or one before start_time becomes
    // now.
    if (a->last_run_time == 0 || a->last_run_time < a->start_time) a->last_run_time = now_seconds();
    run_.start_time = a->start_time;
    run_.end_time = a->last_run_time;
    run_.size = a->size;
    run_.set_size = a->set_size;
    run_.set_storage_size = a->set_storage_size;
    // From here change() refuses every report, so the run_ copied into ended is final.
    run_.completed = true;
    activity_.sync();
    listener = listener_;
    if (listener) ++in_flight_;
    // Copied under the lock so the log line below reads a stable snapshot without holding mutex_.
    ended = run_;
  }
  state_event_.signal();
  int level = ended.state == JOB_STATE_ERROR ? LM_ERROR : LM_INFO;
  VLOG(static_cast<ACE_Log_Priority>(level), "Job %s (%s): run %s ended %s%s%s\n",
       definition_.name().c_str(), definition_.id().c_str(), ended.id.c_str(),
       job_state_name(ended.state), ended.message.empty() ? "" : ": ", ended.message.c_str());
  // job_completed is called outside the lock, like job_changed, so the listener may call run() or
  // state() from it.
  if (listener) listener->job_completed(*this);
  std::unique_lock<std::mutex> lock(mutex_);
  if (listener && --in_flight_ == 0) completed_cond_.notify_all();
  // Waits for job_changed calls that other threads began before the end was recorded, so done_ and
  // wait_completed() mean no listener call is still running.
  completed_cond_.wait(lock, [this] { return in_flight_ == 0; });
  done_ = true;
  completed_cond_.notify_all();
}

int Job::state_i(int requested) {
  // The request is checked against the record's current state in the same locked step that sets
  // it, so two concurrent requests cannot both pass on a stale state.
  int current = 0;
  bool allowed = false;
  bool made = change(Job_Listener::STATE, [&] {
    current = load_state(activity_.get());
    switch (requested) {
      case JOB_STATE_CANCELING:
        // An ABORTING run cannot be lowered to CANCELING, but may be asked to abort from any
        // active state.
        allowed = job_state_is_active(current) && current != JOB_STATE_ABORTING;
        break;
      case JOB_STATE_ABORTING:
        allowed = job_state_is_active(current);
        break;
      case JOB_STATE_PAUSING:
      case JOB_STATE_SWITCHING:
        allowed = current == JOB_STATE_RUNNING;
        break;
      case JOB_STATE_RUNNING:
        allowed = current == JOB_STATE_PAUSING || current == JOB_STATE_SWITCHING;
        break;
      default:
        allowed = false;
    }
    // Asking for the current state always succeeds, so a repeated stop request returns 0.
    allowed = allowed || current == requested;
    if (allowed) set_state_locked(requested);
  });
  // made is false when no run is open or it has ended; the log then says "(no run)".
  if (made && allowed) return 0;
  VLOG_WARNING("Job %s: state %s refused in state %s\n", definition_.id().c_str(),
               job_state_name(requested), made ? job_state_name(current) : "(no run)");
  return -1;
}

int Job::state(int new_state) {
  // No transition check: the job's own threads may set any state, for example ERROR or COMPLETED,
  // while the run is open.
  return change(Job_Listener::STATE, [&] { set_state_locked(new_state); }) ? 0 : -1;
}

int Job::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return load_state(activity_.get());
}

int Job::sync(const Object*) {
  // The record is the source of truth here: state, times and sizes written there by the job are
  // copied into run_, then the record is flushed.
  bool made = change(Job_Listener::STATE, [&] {
    Job_Activity* a = activity_.get();
    run_.state = load_state(a);
    run_.start_time = a->start_time;
    run_.end_time = a->last_run_time;
    run_.size = a->size;
    run_.set_size = a->set_size;
    run_.set_storage_size = a->set_storage_size;
    activity_.sync();
  });
  return made ? 0 : -1;
}

bool Job::set_result(const std::string& key, const Value& value) {
  // Checked before change(), so a value too deep is refused even while the run is open.
  if (key.empty() || json_spirit::depth(value) > json_spirit::MAX_INPUT_DEPTH) {
    VLOG_ERROR("Job %s: a result needs a key and a value nested at most %d levels\n",
               definition_.id().c_str(), json_spirit::MAX_INPUT_DEPTH);
    return false;
  }
  if (change(Job_Listener::RESULT, [&] { run_.result.set(key, value); })) return true;
  VLOG_ERROR("Job %s: result %s set without an open run\n", definition_.id().c_str(), key.c_str());
  return false;
}

Log_Msg_Callback Job::log_msg_callback() const {
  // The name is copied into the callback so it stays valid after the Job is gone.
  std::string name = definition_.name();
  return [name](int priority, const std::string& text) {
    // A newline is added only when the text lacks one, so each call gives one log line.
    bool nl = !text.empty() && text.back() == '\n';
    VLOG(static_cast<ACE_Log_Priority>(priority), "Job %s: %s%s", name.c_str(), text.c_str(),
         nl ? "" : "\n");
  };
}

Job_Run Job::run() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_;
}

// ---- slots

int Job::handle_exception(ACE_HANDLE) {
  VLOG_ERROR("Job %s: the job thread ended by an exception\n", definition_.id().c_str());
  return -1;
}

int Job::setup_ondemand_by_job() {
  return setup_ondemand_i();
}

void Job::run_thread(const Object* options) {
  // An exception from run_i is caught here and turned into the handle_exception slot; complete()
  // runs either way, so a run that threw while still RUNNING ends as ERROR.
  try {
    run_i(options);
  } catch (...) {
    handle_exception();
  }
  complete();
}

int Job::start_i(const Object* options) {
  std::shared_ptr<Object> copy;
  // The options are copied because the caller's object may be gone before the thread reads it.
  if (options) copy = std::make_shared<Object>(*options);
  try {
    // The intrusive pointer keeps the job alive for the thread's life, even when the host drops
    // its own Job_Ptr first.
    Job_Ptr self(this);
    Job_Threads::instance().spawn([self, copy]() mutable {
      self->run_thread(copy.get());
      // The reference is dropped on the job thread before Job_Threads files the thread as ended.
      self.reset();
    });
  } catch (const std::system_error& e) {
    VLOG_ERROR("Job %s: cannot start a job thread: %s\n", definition_.id().c_str(), e.what());
    return -1;
  }
  return 0;
}

int Job::stop_i(const Object*) {
  // The default stop only marks the run CANCELING; the job's run_i must notice the state to stop.
  return state_i(JOB_STATE_CANCELING);
}
int Job::enable_i(const Object*) {
  return 0;
}
int Job::disable_i(const Object*) {
  return 0;
}
int Job::pause_i(const Object*) {
  return -1;
}
int Job::resume_i(const Object*) {
  return -1;
}
int Job::abort_i(const Object*) {
  return state_i(JOB_STATE_CANCELING);
}
int Job::switch_i(const Object*) {
  return -1;
}
int Job::remove_i(int, const Object*) {
  return 0;
}
int Job::update_i(const Job_Definition&) {
  return 0;
}
int Job::rollback_i() {
  return 0;
}
bool Job::can_update_i(const Job_Definition&) {
  return true;
}
int Job::setup_ondemand_i() {
  return 0;
}
int Job::run_i(const Object*) {
  // Records the thread before failing the run; complete() is called by run_thread afterwards and
  // keeps this ERROR and its message.
  set_job_thread();
  Job_Event_Handler(this).handle_failure(-1, "the job has nothing to run");
  return -1;
}
int Job::abort_i() {
  return state_i(JOB_STATE_ABORTING);
}

// ---- events

int Job_Event_Handler::outcome(int state, int code, std::string message) {
  // A handler made with a null job reports nothing and returns -1.
  if (!job_) return -1;
  // State, code and message change in one locked step, so a listener never reads a new state with
  // an old message.
  bool made = job_->change(Job_Listener::STATE, [&] {
    job_->set_state_locked(state);
    job_->run_.code = code;
    job_->run_.message = std::move(message);
  });
  return made ? 0 : -1;
}

int Job_Event_Handler::handle_start_job() {
  if (!job_) return -1;
  bool made = job_->change(Job_Listener::STATE, [&] {
    // A stop asked for earlier is not overwritten by a late start report.
    if (!job_state_is_canceled(load_state(job_->activity_.get())))
      job_->set_state_locked(JOB_STATE_RUNNING);
  });
  return made ? 0 : -1;
}

int Job_Event_Handler::handle_success() {
  return outcome(JOB_STATE_COMPLETED, 0, "completed");
}

int Job_Event_Handler::handle_failure(int code, const char* format, ...) {
  std::string message;
  if (format) {
    va_list ap;
    va_start(ap, format);
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the full length it wanted; the copy is capped at 1023 bytes. Example: a
    // 1500-byte message keeps its first 1023 bytes, and an encoding error (negative n) gives an
    // empty message.
    message.assign(buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));
  } else {
    message = "the run failed with code " + std::to_string(code);
  }
  return outcome(JOB_STATE_ERROR, code, std::move(message));
}

int Job_Event_Handler::handle_paused() {
  return outcome(JOB_STATE_IDLE, 0, "paused");
}

int Job_Event_Handler::handle_canceled() {
  return outcome(JOB_STATE_CANCELED, 0, "canceled");
}

int Job_Event_Handler::handle_vm_progress(const VM_Job_Progress_List& progress, int, bool last) {
  if (!job_) return -1;
  // The list is converted before change(), so the lock is held only for the move into
  // run_.progress.
  Array list;
  list.reserve(progress.size());
  for (auto& p : progress) list.push_back(p.to_object());
  // LAST_PROGRESS is added to PROGRESS only for the run's last report.
  unsigned what = Job_Listener::PROGRESS | (last ? unsigned(Job_Listener::LAST_PROGRESS) : 0u);
  return job_->change(what, [&] { job_->run_.progress = std::move(list); }) ? 0 : -1;
}

bool write_job_alert(Job* job, int level, int code, int flags, const Value& args, int) {
  if (!job) {
    VLOG_ERROR("A job alert %d/%d without a job\n", level, code);
    return false;
  }
  if (json_spirit::depth(args) > json_spirit::MAX_INPUT_DEPTH) {
    VLOG_ERROR("Job %s: alert %d/%d has arguments nested too deep\n",
               job->definition().id().c_str(), level, code);
    return false;
  }
  // The alert object is built outside the lock; time is the moment it is filed.
  Object alert;
  alert.set("level", level);
  alert.set("code", code);
  alert.set("flags", flags);
  alert.set("params", args);
  alert.set("time", now_seconds());
  bool full = false;
  bool made = job->change(Job_Listener::ALERT, [&] {
    // The cap is checked under the same lock as the push, so concurrent writers cannot pass
    // MAX_RUN_ALERTS: the 10001st alert is refused and logged.
    full = job->run_.alerts.size() >= MAX_RUN_ALERTS;
    if (!full) job->run_.alerts.push_back(Value(std::move(alert)));
  });
  if (made && !full) return true;
  VLOG_ERROR("Job %s: alert %d/%d not kept (%s)\n", job->definition().id().c_str(), level, code,
             full ? "the run keeps no more alerts" : "no open run");
  return false;
}

}  // namespace corvanta

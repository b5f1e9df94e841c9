/*
 * Stores job definitions, starts their runs through the Job_Creator service named in the config,
 * and records each run as the job reports back. runs_ maps a job id to its one active run;
 * job_changed and job_completed save the run and its new alerts to the store, and completion moves
 * the job to finished_ until it is seen done. Alerts are stored "local" without a storage URL,
 * else "pending" for a sender thread that posts them in batches. open comes before any method, and
 * close cancels runs and waits within one grace period. mutex_ guards runs_, finished_, closing_,
 * sender_wake_ and opened_; each run's saves take its own save_mutex.
 */
#include "apps/agent/job_service.h"

#include "apps/agent/job_parsers.h"
#include "host/framework/path_conf.h"
#include "host/framework/service_loader.h"
#include "host/log.h"
#include "host/storage/alert.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace corvanta {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Written by open into every run the store still holds unfinished.
constexpr const char* INTERRUPTED = "interrupted: the agent stopped while the run was going on";
// Pending alerts read per store call; a full batch means more may be waiting, so the sender reads
// again.
constexpr size_t ALERT_BATCH = 100;

int64_t now_seconds() {
  return static_cast<int64_t>(time(nullptr));
}

// Sets the JSON-RPC code and text and returns false, so a method can end with return invalid(...).
bool fail(int& code, std::string& error, int c, std::string text) {
  code = c;
  error = std::move(text);
  return false;
}

bool invalid(int& code, std::string& error, std::string text) {
  return fail(code, error, JSON_RPC_INVALID_PARAMS, std::move(text));
}

bool internal(int& code, std::string& error, std::string text) {
  return fail(code, error, JSON_RPC_INTERNAL_ERROR, "Internal error: " + text);
}

// The job named by params "id" (an id or a name).
bool job_key(const Object& params, std::string& key, int& code, std::string& error) {
  // A missing, non-string or empty "id" is refused.
  if (json_spirit::object_get(params, "id", key) && !key.empty()) return true;
  return invalid(code, error, "'id' (a job's id or name) is expected as a string");
}

// Alerts are dropped here because status reads them from the store along with their delivery
// state.
Object run_fields(const Job_Run& run) {
  Object o = run.to_object();
  o.erase("alerts");
  return o;
}

}  // namespace

Job_Service::Job_Service() = default;

Job_Service::~Job_Service() {
  // With zero grace, runs are cancelled but not waited for; a service that was never opened
  // returns at once.
  close(std::chrono::seconds(0));
}

bool Job_Service::open(const std::string& db_path, Config config, std::string& error) {
  config_ = std::move(config);
  if (!store_.open(db_path, error)) return false;
  // Each run still open when the agent last stopped is marked failed, and its activity record's
  // state is set to aborting.
  for (const std::string& id : store_.end_interrupted_runs(INTERRUPTED)) {
    VLOG_WARNING("Job %s: its last run was interrupted by the agent's stop; marked failed\n",
                 id.c_str());
    // Servants left from that run read the record and stop.
    Job_Activity_Handle record;
    if (record.open(id, false, true, 0750) == 0)
      __atomic_store_n(&record->state, JOB_STATE_ABORTING, __ATOMIC_RELEASE);
  }
  // Without a storage URL no client or sender thread exists and alerts stay "local".
  if (!config_.storage_url.empty()) {
    alert_client_ = std::make_unique<RESTful_Alert_Client>();
    if (!alert_client_->init_url(config_.storage_url, config_.access_key)) {
      error = "cannot use the storage service " + config_.storage_url +
              " for alerts: " + alert_client_->error();
      return false;
    }
    // Set before the thread starts, so the sender's first pass sends alerts pending from before,
    // not only new ones.
    sender_wake_ = true;  // alerts left pending by the last run of the agent
    sender_ = std::thread([this] { send_alerts(); });
  }
  opened_ = true;
  return true;
}

bool Job_Service::close(std::chrono::seconds grace) {
  std::vector<std::shared_ptr<Active_Run>> runs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing a service that is not open, or closing twice, succeeds and does nothing.
    if (!opened_) return true;
    // closing_ is set under the same lock run() uses to add entries, so no run is added after the
    // snapshot below.
    closing_ = true;
    // The runs are copied so cancelling and waiting happen outside the lock, which job_completed
    // needs to erase them.
    for (auto& r : runs_) runs.push_back(r.second);
    cond_.notify_all();
  }
  // One deadline covers all waits: with a grace of 60 s, a first run ending after 50 s leaves the
  // second 10 s.
  auto deadline = std::chrono::steady_clock::now() + grace;
  auto left = [&] {
    // left() never goes below zero, so wait_completed gets a zero wait once the deadline is past.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  for (auto& r : runs) {
    VLOG_INFO("Job %s: cancelling run %s, the agent stops\n", r->job_id.c_str(), r->run_id.c_str());
    r->job->cancel();
  }
  bool all = true;
  for (auto& r : runs) {
    if (r->job->wait_completed(left())) continue;
    // A run still going after the grace is left running here; the store keeps it unfinished, so
    // the next open marks it interrupted.
    VLOG_ERROR(
        "Job %s: run %s did not end within %d s of the agent's stop; it will be marked "
        "interrupted at the next start\n",
        r->job_id.c_str(), r->run_id.c_str(), static_cast<int>(grace.count()));
    r->job->release_listener();
    all = false;
  }
  runs.clear();
  // The sender wakes on closing_ and returns once it has finished any pass in progress.
  if (sender_.joinable()) sender_.join();
  // Ended runs let go of their jobs; a job thread may still be unwinding.
  while (Job::instances() > 0 && left().count() > 0) {
    release_finished();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  release_finished();
  Job::join_threads();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = false;
  }
  // Jobs still alive make the close fail even when every run ended in time.
  if (Job::instances() > 0) {
    VLOG_ERROR("%ld job(s) still alive at the agent's stop\n", Job::instances());
    return false;
  }
  return all;
}

// ---- helpers

bool Job_Service::load_definition(const Job_Row& row, Job_Definition& definition,
                                  std::string& error) {
  // The stored text is parsed, loaded, then given to the parser services, as create did before
  // storing it.
  Value v;
  if (!json_spirit::read(row.definition, v) || v.type() != json_spirit::obj_type) {
    error = "the stored text is not a JSON object";
    return false;
  }
  return definition.load(v.get_obj(), error) && parse_job_parts(v.get_obj(), definition, error);
}

// The shared pointer keeps the entry alive for the caller even after job_completed erases it from
// runs_.
std::shared_ptr<Job_Service::Active_Run> Job_Service::active(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = runs_.find(job_id);
  return it == runs_.end() ? nullptr : it->second;
}

// Completed jobs are moved out under the lock; the local vector drops them after the lock is
// released.
void Job_Service::release_finished() {
  std::vector<Job_Ptr> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = finished_.begin(); it != finished_.end();) {
      if ((*it)->wait_completed(std::chrono::milliseconds(0))) {
        done.push_back(std::move(*it));
        it = finished_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The references go here, outside the lock (a job may be destroyed).
}

// Progress alone is saved at most once per PROGRESS_SAVE_SECONDS; force skips the limit. Only
// alerts from alerts_saved onward are added: with 3 saved and 5 in the run, indexes 3 and 4 are
// stored and alerts_saved becomes 5.
void Job_Service::save(Active_Run& entry, bool force) {
  std::lock_guard<std::mutex> lock(entry.save_mutex);
  auto now = std::chrono::steady_clock::now();
  if (!force && now - entry.progress_saved < std::chrono::seconds(PROGRESS_SAVE_SECONDS)) return;
  Job_Run run = entry.job->run();
  store_.save_run(entry.job_id, run);
  entry.progress_saved = now;
  bool added = false;
  const char* delivery = config_.storage_url.empty() ? "local" : "pending";
  for (size_t i = entry.alerts_saved; i < run.alerts.size(); ++i) {
    if (run.alerts[i].type() != json_spirit::obj_type) continue;
    Object alert = run.alerts[i].get_obj();
    Object identity = entry.identity;
    identity.set("start_time", run.start_time);
    // Each stored alert carries the run's identity and start time, which the sender posts with it.
    alert.set("job", std::move(identity));
    // add_alert comes first in the expression, so every alert is added, whatever added already
    // holds.
    added = store_.add_alert(entry.run_id, alert, delivery) || added;
  }
  // Alerts that are not objects are skipped but counted, so they are not looked at again.
  entry.alerts_saved = run.alerts.size();
  // The sender is woken only when an alert was stored and a sender exists.
  if (added && alert_client_) {
    std::lock_guard<std::mutex> l(mutex_);
    sender_wake_ = true;
    cond_.notify_all();
  }
}

std::string Job_Service::alerts_to() const {
  if (config_.storage_url.empty())
    return "kept here: no storage service is configured for the agent (agent.conf \"backupd\")";
  return "the storage service at " + config_.storage_url;
}

// Runs until closing_ with no wake pending; a wake set together with closing_ still gets one more
// pass. Each pass reads batches until one comes back short.
void Job_Service::send_alerts() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cond_.wait(lock, [this] { return sender_wake_ || closing_; });
      if (!sender_wake_) return;
      sender_wake_ = false;
    }
    for (;;) {
      std::vector<Job_Alert_Row> rows = store_.pending_alerts(ALERT_BATCH);
      for (auto& row : rows) {
        const Object& a = row.alert;
        int level = 0, code = 0, flags = 0;
        json_spirit::object_get(a, "level", level);
        json_spirit::object_get(a, "code", code);
        json_spirit::object_get(a, "flags", flags);
        const Value* params = json_spirit::object_get_value(a, "params");
        Object job;
        json_spirit::object_get(a, "job", job);
        // The alert's own time is used when it has one, else the time of sending.
        job.set("alert_time", a.count("time") ? a.at("time") : Value(now_seconds()));
        bool sent = alert_client_->send_job_alert(level, code, flags,
                                                  params ? *params : Value(Array()), job);
        // Each row's delivery becomes "sent" or "failed: " with the client's error.
        store_.set_delivery(row.seq, sent ? "sent" : "failed: " + alert_client_->error());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // closing_ is read under the lock; when set, the pass ends after the current batch.
      if (rows.size() < ALERT_BATCH || closing_) break;
    }
  }
}

// ---- listener

void Job_Service::job_changed(Job& job, unsigned changes) {
  std::shared_ptr<Active_Run> entry = active(job.definition().id());
  // A callback from a job that is not the active run's job for this id is ignored.
  if (!entry || entry->job.get() != &job) return;
  // Any change bit besides PROGRESS forces the save; a change of only PROGRESS is throttled.
  save(*entry, (changes & ~unsigned(PROGRESS)) != 0);
}

void Job_Service::job_completed(Job& job) {
  std::shared_ptr<Active_Run> entry = active(job.definition().id());
  if (!entry || entry->job.get() != &job) return;
  // The final save is forced. The job stays referenced in finished_ until release_finished sees it
  // completed, and erasing the entry frees the id for a new run.
  save(*entry, true);
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.push_back(entry->job);
  runs_.erase(entry->job_id);
  cond_.notify_all();
}

// ---- methods

bool Job_Service::create(const Object& params, Object& out, int& code, std::string& error) {
  // id and uid are made when absent, so they are part of the stored text.
  Object o = params;
  if (!o.count("id")) o.set("id", make_job_uuid());
  if (!o.count("uid")) o.set("uid", make_job_uuid());
  // Depth is checked before load, on the definition with its generated ids.
  if (json_spirit::depth(Value(o)) > json_spirit::MAX_INPUT_DEPTH)
    return invalid(code, error, "the definition is nested too deep");
  Job_Definition d;
  if (!d.load(o, error)) return invalid(code, error, error);
  // host_id is resolved through find_platform; when it maps to a different uuid, the text is
  // rewritten with that uuid and loaded again, so the uuid is what is stored.
  if (!d.host_id().empty()) {
    std::string uuid;
    if (!config_.find_platform || !config_.find_platform(d.host_id(), uuid))
      return invalid(code, error,
                     "'host_id': no platform '" + d.host_id() + "' (see platform.list)");
    if (uuid != d.host_id()) {
      o.set("host_id", uuid);
      if (!d.load(o, error)) return invalid(code, error, error);
    }
  }
  // A password is accepted only when the agent's key can decrypt it; it is stored as given.
  if (!d.backup_protection_password().empty() &&
      (!config_.decrypts || !config_.decrypts(d.backup_protection_password().str())))
    return invalid(code, error,
                   "'backup_protection_password' must be encrypted for the agent's key (base64 "
                   "of RSA-OAEP with SHA-256; see agent.pubkey)");
  if (!parse_job_parts(o, d, error)) return invalid(code, error, error);
  // The stored text is o as adjusted above, not the parsed parts; load_definition parses it again
  // at each run.
  Job_Row row{d.id(), d.name(), json_spirit::write(Value(o)), now_seconds()};
  switch (store_.add_job(row, error)) {
    case Job_Store::ADDED:
      break;
    case Job_Store::ID_TAKEN:
      return invalid(code, error, "'id': a job with id '" + d.id() + "' exists");
    case Job_Store::NAME_TAKEN:
      return invalid(code, error, "'name': a job named '" + d.name() + "' exists");
    default:
      return internal(code, error, "cannot store the job: " + error);
  }
  VLOG_INFO("Created job %s (%s)\n", d.name().c_str(), d.id().c_str());
  out.set("id", d.id());
  out.set("uid", d.uid());
  out.set("name", d.name());
  return true;
}

bool Job_Service::run(const Object& params, Object& out, int& code, std::string& error) {
  // Each method that reads run state first lets go of jobs that have completed.
  release_finished();
  std::string key;
  if (!job_key(params, key, code, error)) return false;
  const Value* options = json_spirit::object_get_value(params, "options");
  if (options && options->type() != json_spirit::obj_type)
    return invalid(code, error, "'options' must be an object");
  Job_Row row;
  if (!store_.find_job(key, row))
    return invalid(code, error, "no job '" + key + "' (see job.list)");
  Job_Definition d;
  if (!load_definition(row, d, error))
    return internal(code, error,
                    "the stored definition of job '" + row.name + "' cannot be read: " + error);
  // The creator is looked up at every run, so a service loaded or missing later is seen.
  auto* creator = Service_Loader::find_as<Job_Creator>(config_.creator);
  if (!creator)
    return internal(
        code, error,
        "the job creator service " + config_.creator + " is not loaded (see the agent's log)");
  Job_Ptr job = creator->create(d);
  if (!job)
    return internal(
        code, error,
        "the job creator " + config_.creator + " made no job of type " + std::to_string(d.type()));
  // The entry is whole before others see it; only its save state changes.
  auto entry = std::make_shared<Active_Run>();
  // The entry is filled in before it is added to runs_, so readers under the lock never see it
  // half made.
  entry->job = job;
  entry->job_id = row.id;
  entry->run_id = make_job_uuid();
  entry->identity = Object{{"def_id", Value(d.id())},
                           {"job_name", Value(d.name())},
                           {"job_instance_uuid", Value(entry->run_id)},
                           {"job_revision", Value(d.job_revision())},
                           {"host_uuid", Value(d.host_id())},
                           {"resource_uuid", Value(d.source() ? d.source()->id() : "")}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock that inserts, so close's snapshot holds every run started before it.
    if (closing_) return internal(code, error, "the agent is stopping");
    auto it = runs_.find(row.id);
    // A job has at most one active run; a second start is refused.
    if (it != runs_.end())
      return invalid(code, error,
                     "job '" + row.name + "' is already running (run " + it->second->run_id +
                         "); wait for its end or cancel it");
    runs_[row.id] = entry;
  }
  // Every failure after the insert takes the entry out again, so the job can be started later.
  auto give_up = [&](std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.erase(row.id);
    return internal(code, error, std::move(text));
  };
  // A remove that came between the look-up and the entry wins.
  Job_Row again;
  // A remove is refused once the entry is in runs_, so checking again here catches only a remove
  // that came before.
  if (!store_.find_job(row.id, again)) return give_up("job '" + row.name + "' was just removed");
  if (!job->begin_run(entry->run_id, this))
    return give_up("cannot create the activity record of job '" + row.name +
                   "' (see the agent's log)");
  const std::string& run_id = entry->run_id;
  // The forced save records the run in the store before the job starts.
  save(*entry, true);
  int rc = job->start(options ? &options->get_obj() : nullptr);
  Job_Run now = job->run();
  if (rc != 0) return internal(code, error, "job '" + row.name + "' did not start: " + now.message);
  out.set("id", row.id);
  out.set("name", row.name);
  out.set("run_id", run_id);
  out.set("state", now.state);
  out.set("state_name", job_state_name(now.state));
  return true;
}

bool Job_Service::status(const Object& params, Object& out, int& code, std::string& error) {
  release_finished();
  std::string key;
  if (!job_key(params, key, code, error)) return false;
  Job_Row row;
  if (!store_.find_job(key, row))
    return invalid(code, error, "no job '" + key + "' (see job.list)");
  Value def;
  json_spirit::read(row.definition, def);
  out.set("id", row.id);
  out.set("name", row.name);
  for (const char* k : {"uid", "type", "subtype", "host_id"})
    if (def.type() == json_spirit::obj_type && def.get_obj().count(k))
      out.set(k, def.get_obj().at(k));
  std::shared_ptr<Active_Run> entry = active(row.id);
  Job_Run run;
  // A run not begun yet shows the one before it.
  bool running = entry && !(run = entry->job->run()).id.empty();
  bool ran = running || store_.last_run(row.id, run);
  // A run that has completed but whose entry is still in runs_ is shown as not running.
  out.set("running", running && !run.completed);
  if (!ran) {
    out.set("state", JOB_STATE_IDLE);
    out.set("state_name", job_state_name(JOB_STATE_IDLE));
    out.set("message", "never run");
    out.set("progress", Array());
    out.set("alerts", Array());
    out.set("result", Object());
  } else {
    for (auto& f : run_fields(run)) out.set(f.first, f.second);
    Array alerts;
    // Alerts come from the store with their delivery state; their job identity is dropped.
    for (auto& a : store_.alerts(run.id)) {
      Object o = a.alert;
      o.erase("job");
      o.set("delivery", a.delivery);
      alerts.push_back(Value(std::move(o)));
    }
    out.set("alerts", std::move(alerts));
  }
  out.set("alerts_to", alerts_to());
  return true;
}

bool Job_Service::cancel(const Object& params, Object& out, int& code, std::string& error) {
  std::string key;
  if (!job_key(params, key, code, error)) return false;
  Job_Row row;
  if (!store_.find_job(key, row))
    return invalid(code, error, "no job '" + key + "' (see job.list)");
  std::shared_ptr<Active_Run> entry = active(row.id);
  if (!entry) return invalid(code, error, "job '" + row.name + "' is not running");
  // A failed cancel is taken as the run having just ended between the look-up and the call.
  if (entry->job->cancel() != 0)
    return invalid(code, error, "job '" + row.name + "' is not running (its run has just ended)");
  VLOG_INFO("Job %s: run %s is being cancelled\n", row.id.c_str(), entry->run_id.c_str());
  Job_Run run = entry->job->run();
  out.set("id", row.id);
  out.set("name", row.name);
  out.set("run_id", run.id);
  out.set("state", run.state);
  out.set("state_name", job_state_name(run.state));
  return true;
}

bool Job_Service::list(Object& out) {
  release_finished();
  Array jobs;
  for (auto& row : store_.jobs()) {
    Object o;
    o.set("id", row.id);
    o.set("name", row.name);
    Value def;
    if (json_spirit::read(row.definition, def) && def.type() == json_spirit::obj_type)
      for (const char* k : {"type", "subtype"})
        if (def.get_obj().count(k)) o.set(k, def.get_obj().at(k));
    std::shared_ptr<Active_Run> entry = active(row.id);
    Job_Run run;
    // Same choice as in status: the active run once it has an id, else the last stored run.
    bool running = entry && !(run = entry->job->run()).id.empty();
    bool ran = running || store_.last_run(row.id, run);
    o.set("running", running && !run.completed);
    // A job with no run shows the idle state and empty run fields.
    o.set("state", ran ? run.state : int(JOB_STATE_IDLE));
    o.set("state_name", job_state_name(ran ? run.state : int(JOB_STATE_IDLE)));
    o.set("run_id", run.id);
    o.set("start_time", run.start_time);
    o.set("end_time", run.end_time);
    o.set("message", ran ? run.message : std::string("never run"));
    jobs.push_back(Value(std::move(o)));
  }
  out.set("jobs", std::move(jobs));
  return true;
}

bool Job_Service::remove(const Object& params, Object& out, int& code, std::string& error) {
  std::string key;
  if (!job_key(params, key, code, error)) return false;
  Job_Row row;
  if (!store_.find_job(key, row))
    return invalid(code, error, "no job '" + key + "' (see job.list)");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under mutex_, so a run cannot be added between this check and the store removal.
    if (runs_.count(row.id))
      return invalid(code, error, "job '" + row.name + "' is running; cancel it first");
    // The job's own clean-up, when its creator is there to make it.
    Job_Definition d;
    auto* creator = Service_Loader::find_as<Job_Creator>(config_.creator);
    // When a job can be made, its remove_i clean-up is run; a failure is logged and the job is
    // removed anyway.
    if (creator && load_definition(row, d, error)) {
      Job_Ptr job = creator->create(d);
      if (job && job->remove_i(0, nullptr) != 0)
        VLOG_WARNING("Job %s: its own clean-up failed; removing it anyway\n", row.id.c_str());
    }
    if (!store_.remove_job(row.id)) return internal(code, error, "cannot remove the job");
  }
  std::string record = Path_Conf(Job_Activity_Path::prefix(), false, row.id, 0750).str();
  // A record that does not exist is not an error.
  if (unlink(record.c_str()) != 0 && errno != ENOENT)
    VLOG_WARNING("Cannot remove the activity record %s: %m\n", record.c_str());
  VLOG_INFO("Removed job %s (%s)\n", row.name.c_str(), row.id.c_str());
  out.set("id", row.id);
  out.set("name", row.name);
  return true;
}

void Job_Service::register_methods(RPC_Dispatcher& dispatcher) {
  using Method = std::function<bool(Job_Service*, const Object&, Object&, int&, std::string&)>;
  // Wraps a method as a JSON-RPC handler: params must be an object or absent, which counts as an
  // empty object. Invalid params get reply_invalid_params; other failures send their code and
  // text.
  auto add = [&](const char* name, Method m) {
    dispatcher.add_function(name, [this, m](JSON_RPC_Channel* ch, const Object& req) {
      const Value* p = json_spirit::object_get_value(req, "params");
      if (p && p->type() != json_spirit::obj_type)
        return reply_invalid_params(ch, req, "params must be an object");
      static const Object none;
      Object out;
      int code = 0;
      std::string error;
      if (!m(this, p ? p->get_obj() : none, out, code, error)) {
        if (code == JSON_RPC_INVALID_PARAMS) return reply_invalid_params(ch, req, error);
        return ch->send_error(code, json_rpc_id(req), error.c_str(), nullptr);
      }
      JSON_RPC_Response response(req);
      response.result() = Value(std::move(out));
      return ch->send(response);
    });
  };
  add("job.create", &Job_Service::create);
  add("job.run", &Job_Service::run);
  add("job.status", &Job_Service::status);
  add("job.cancel", &Job_Service::cancel);
  add("job.remove", &Job_Service::remove);
  // job.list takes no params and cannot fail.
  add("job.list",
      [](Job_Service* s, const Object&, Object& out, int&, std::string&) { return s->list(out); });
}

}  // namespace corvanta

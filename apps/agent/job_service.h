// Job_Service: jobs in the agent. Definitions and run history live in the
// Job_Store; a run is a Job made by the job creator service (found by name
// in the loaded services), opened on its shared activity record and started
// on a job thread of its own; this service is the run's Job_Listener and
// keeps the store up to date (state, result and alerts at once, progress at
// most every PROGRESS_SAVE_SECONDS and at the end). Alerts go on to the
// storage service's alerts on a thread of this service when one is
// configured, else they are kept here ("local").
//
// Methods (host methods, on the host's pool): job.create, job.run,
// job.status, job.cancel, job.list, job.remove. A run left RUNNING (or in
// another active state) by an agent that stopped is marked ERROR
// "interrupted ..." when the service opens, and its activity record is set
// ABORTING so that servants left from it stop.
//
// Thread-safety: the methods and the listener calls are thread-safe; open()
// and close() are called once each, from the agent's start and stop.
#pragma once

#include "apps/agent/job_store.h"
#include "apps/agent/rpc_dispatcher.h"
#include "host/framework/job.h"
#include "json/value.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta {

class RESTful_Alert_Client;

class Job_Service : public Job_Listener {
 public:
  static constexpr int PROGRESS_SAVE_SECONDS = 2;

  struct Config {
    std::string creator = "CNware_Job_Creator";  // the job creator service's name
    std::string storage_url;                     // the storage service for alerts; "" = none
    json_spirit::Secure_String access_key;       // sent with the alerts
    // Platform lookup for "host_id" (uuid or name -> uuid); false when none.
    std::function<bool(const std::string& key, std::string& uuid)> find_platform;
    // Whether a text decrypts with the agent's key ("backup_protection_password").
    std::function<bool(const std::string& text)> decrypts;
  };

  Job_Service();
  ~Job_Service() override;

  bool open(const std::string& db_path, Config config, std::string& error);
  // Cancels the runs, waits up to grace for them to end, stops sending
  // alerts and lets go of the jobs. False when some run or job outlived the
  // grace: the services that made them must then stay loaded.
  bool close(std::chrono::seconds grace);

  void register_methods(RPC_Dispatcher& dispatcher);

  // The methods: false with code and message for the JSON-RPC error.
  bool create(const json_spirit::Object& params, json_spirit::Object& out, int& code,
              std::string& error);
  bool run(const json_spirit::Object& params, json_spirit::Object& out, int& code,
           std::string& error);
  bool status(const json_spirit::Object& params, json_spirit::Object& out, int& code,
              std::string& error);
  bool cancel(const json_spirit::Object& params, json_spirit::Object& out, int& code,
              std::string& error);
  bool list(json_spirit::Object& out);
  bool remove(const json_spirit::Object& params, json_spirit::Object& out, int& code,
              std::string& error);

  // Job_Listener
  void job_changed(Job& job, unsigned changes) override;
  void job_completed(Job& job) override;

 private:
  struct Active_Run {
    Job_Ptr job;
    std::string job_id, run_id;
    json_spirit::Object identity;  // the run's keys sent with its alerts
    std::mutex save_mutex;         // one save at a time, each of the latest run
    size_t alerts_saved = 0;
    std::chrono::steady_clock::time_point progress_saved;
  };

  // The definition of a stored job (source and options through the parsers).
  bool load_definition(const Job_Row& row, Job_Definition& definition, std::string& error);
  std::shared_ptr<Active_Run> active(const std::string& job_id);
  // Saves the run (and its new alerts); a progress-only change (not force)
  // at most every PROGRESS_SAVE_SECONDS.
  void save(Active_Run& run, bool force);
  void release_finished();
  void send_alerts();
  std::string alerts_to() const;

  Config config_;
  Job_Store store_;
  bool opened_ = false;

  std::mutex mutex_;
  std::condition_variable cond_;
  std::map<std::string, std::shared_ptr<Active_Run>> runs_;  // by job id
  std::vector<Job_Ptr> finished_;  // ended runs, let go once complete() returned
  bool closing_ = false;

  std::unique_ptr<RESTful_Alert_Client> alert_client_;
  std::thread sender_;
  bool sender_wake_ = false;
};

}  // namespace corvanta

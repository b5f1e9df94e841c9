// Alerter: files the alerts of one servant run (a fall-back to full backup,
// a snapshot that could not be made or deleted, lack of space, ...) with the
// backup storage service, each with the job's identity and times. Sending is
// best effort: a failed send is logged by the alert client and never fails
// the caller. Open and bind once at start-up; after that every send and alert
// operation may be called from any thread (the alert client serialises them).
#pragma once

#include "host/framework/job_activity.h"
#include "host/storage/alert.h"
#include "json/json_spirit.h"
#include "module/common/alert_ids.h"

#include <cstdint>
#include <string>

namespace cnware {

class Alerter {
 public:
  Alerter() = default;
  Alerter(const Alerter&) = delete;
  Alerter& operator=(const Alerter&) = delete;

  // Binds the alert client to the storage service; a and b go to it as they
  // are (-1, -1: its defaults). False when the client refuses the arguments.
  bool open(const std::string& host, uint16_t port, bool ssl,
            const json_spirit::Secure_String& access_key, int a, int b);
  // The job the alerts belong to. job_act (not owned, may be null) must stay
  // open while alerts are sent: its state and times are read at each send.
  void bind_job(const corvanta::Job_Activity_Handle* job_act, int64_t job_revision,
                const std::string& host_uuid, const std::string& resource_uuid,
                const std::string& def_id);

  // Start time: the activity's start_time; end time: its last_run_time once
  // the job has ended (completed, canceled or failed), else 0; both 0 when
  // no activity is bound.
  void send_alert(uint64_t alert_id, const json_spirit::Array& params);

  void failed_clean_residual_snapshot(const std::string& name);
  void failed_create_snapshot(const std::string& name, const std::string& snapshot);
  // kind: the Snapshot_Type of the snapshot.
  void failed_delete_snapshot(const std::string& name, int kind, const std::string& key);
  void failed_backup_due_space(const std::string& name, const std::string& pool);
  void failed_start_vm(const std::string& name);
  void change_full_due_bset(const std::string& name);
  void change_full_due_disk_change(const std::string& name);
  void change_full_due_disk_type(const std::string& name);
  void change_full_due_lack_snapshot(const std::string& name, const std::string& snapshot);
  void ignore_tags_on_fail(const std::string& name);
  void failed_backup_due_mix_type(const std::string& name);
  void failed_backup_due_vm_status(const std::string& name, unsigned status);

 private:
  const corvanta::Job_Activity_Handle* job_act_ = nullptr;
  int64_t job_revision_ = 0;
  std::string host_uuid_;
  std::string resource_uuid_;
  std::string def_id_;
  std::string job_instance_uuid_;
  corvanta::RESTful_Alert_Client client_;
};

}  // namespace cnware

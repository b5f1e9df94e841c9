/*
 * Fills each alert with the bound job's identity and, at send time, the activity's start and end
 * times, then passes it to the alert client. Each named alert method only picks an alert id and
 * packs its arguments into the parameter array in order. Without a prior bind_job(), the identity
 * fields go out empty and zero.
 */
#include "module/servant/alerter.h"

#include "host/framework/job.h"

namespace cnware {

namespace {

// The servant alert kind of the storage service's alert client.
constexpr int SERVANT_ALERT = 1;

// Only these three states count as ended; any other state leaves the end time at 0.
bool job_ended(int32_t state) {
  return state == corvanta::JOB_STATE_COMPLETED || state == corvanta::JOB_STATE_CANCELED ||
         state == corvanta::JOB_STATE_ERROR;
}

}  // namespace

bool Alerter::open(const std::string& host, uint16_t port, bool ssl,
                   const json_spirit::Secure_String& access_key, int a, int b) {
  return client_.init(host, port, ssl, access_key, a, b);
}

void Alerter::bind_job(const corvanta::Job_Activity_Handle* job_act, int64_t job_revision,
                       const std::string& host_uuid, const std::string& resource_uuid,
                       const std::string& def_id) {
  job_act_ = job_act;
  job_revision_ = job_revision;
  host_uuid_ = host_uuid;
  resource_uuid_ = resource_uuid;
  def_id_ = def_id;
  const corvanta::Job_Activity* act = job_act_ ? job_act_->get() : nullptr;
  // The instance uuid is taken once, here, from the activity's id bytes; with no handle or no
  // activity it stays empty.
  job_instance_uuid_ = act ? corvanta::uuid_from_bytes(act->id) : std::string();
}

void Alerter::send_alert(uint64_t alert_id, const json_spirit::Array& params) {
  int64_t start_time = 0, end_time = 0;
  // The activity is read again at each send, so an alert sent after the job has ended carries its
  // last run time.
  if (const corvanta::Job_Activity* act = job_act_ ? job_act_->get() : nullptr) {
    start_time = act->start_time;
    if (job_ended(act->state)) end_time = act->last_run_time;
  }
  // Best effort: the client logs a failed send and the caller goes on.
  (void)client_.send_alert(alert_id, params, job_revision_, host_uuid_, resource_uuid_, def_id_,
                           job_instance_uuid_, start_time, end_time, SERVANT_ALERT);
}

void Alerter::failed_clean_residual_snapshot(const std::string& name) {
  send_alert(AGENT_CNWARE_WARNING_CLEAN_RESIDUAL_SNAPSHOT, {name});
}

void Alerter::failed_create_snapshot(const std::string& name, const std::string& snapshot) {
  send_alert(AGENT_CNWARE_ERROR_CREATE_SNAPSHOT, {name, snapshot});
}

void Alerter::failed_delete_snapshot(const std::string& name, int kind, const std::string& key) {
  // kind goes into the parameters as a number, between the name and the key.
  send_alert(AGENT_CNWARE_ERROR_DELETE_SNAPSHOT, {name, kind, key});
}

void Alerter::failed_backup_due_space(const std::string& name, const std::string& pool) {
  send_alert(AGENT_CNWARE_ERROR_STORAGE_NO_SPACE, {name, pool});
}

void Alerter::failed_start_vm(const std::string& name) {
  send_alert(AGENT_CNWARE_WARNING_START_VM, {name});
}

void Alerter::change_full_due_bset(const std::string& name) {
  send_alert(AGENT_CNWARE_WARNING_FULL_NO_BASE, {name});
}

void Alerter::change_full_due_disk_change(const std::string& name) {
  send_alert(AGENT_CNWARE_WARNING_FULL_CONFIG_CHANGE, {name});
}

void Alerter::change_full_due_disk_type(const std::string& name) {
  send_alert(AGENT_CNWARE_WARNING_FULL_DISK_TYPE, {name});
}

void Alerter::change_full_due_lack_snapshot(const std::string& name, const std::string& snapshot) {
  send_alert(AGENT_CNWARE_WARNING_FULL_NO_SNAPSHOT, {name, snapshot});
}

void Alerter::ignore_tags_on_fail(const std::string& name) {
  send_alert(AGENT_CNWARE_WARNING_IGNORE_TAGS, {name});
}

void Alerter::failed_backup_due_mix_type(const std::string& name) {
  send_alert(AGENT_CNWARE_ERROR_MIX_DISK_TYPE, {name});
}

void Alerter::failed_backup_due_vm_status(const std::string& name, unsigned status) {
  // status goes out as a number after the name.
  send_alert(AGENT_CNWARE_ERROR_VM_STATUS_INVALID, {name, status});
}

}  // namespace cnware

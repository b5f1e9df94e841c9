/*
 * Files alerts with the storage service as JSON POSTs to /d2/alerts/v1. init or init_url sets the
 * access key, the retry budget and the endpoint. send_alert builds its body from a packed alert id
 * and the job identity; send_job_alert extends a job object the caller supplies. A failure is
 * logged as a warning and returned as false, and error() gives the client's last error text.
 */
#include "host/storage/alert.h"

#include "host/log.h"

#include <cstdio>

namespace js = json_spirit;

namespace corvanta {

Alert_Id_Parts split_alert_id(uint64_t id) {
  Alert_Id_Parts p;
  // Each field is shifted down and masked to its width. For example, id 0x3000000000000005 gives
  // level 3 and code 5, with every other field 0.
  p.level = static_cast<int>((id >> 60) & 0xF);
  p.flag = static_cast<int>((id >> 44) & 0x1);
  p.facility = static_cast<int>((id >> 36) & 0xFF);
  p.module = static_cast<int>((id >> 28) & 0xFF);
  p.message_type = static_cast<int>((id >> 20) & 0xFF);
  p.code = static_cast<int>(id & 0xFFFFF);
  return p;
}

RESTful_Alert_Client::RESTful_Alert_Client() : client_(new Upstream_JSON_RESTful_Client()) {}

bool RESTful_Alert_Client::init(const std::string& host, uint16_t port, bool ssl,
                                const js::Secure_String& access_key, int, int max_reconnect_secs) {
  client_->set_access_key(access_key);
  // A negative max_reconnect_secs becomes 10 seconds of retries; 0 and above are passed on as
  // given.
  client_->set_max_retry_seconds(max_reconnect_secs < 0 ? 10 : max_reconnect_secs);
  return client_->reset(host, port, ssl);
}

bool RESTful_Alert_Client::init_url(const std::string& base_url,
                                    const js::Secure_String& access_key) {
  client_->set_access_key(access_key);
  // The URL form always uses a 10-second retry budget.
  client_->set_max_retry_seconds(10);
  return client_->reset_url(base_url);
}

bool RESTful_Alert_Client::send_alert(uint64_t alert_id, const js::Array& params,
                                      int64_t job_revision, const std::string& host_uuid,
                                      const std::string& resource_uuid, const std::string& def_id,
                                      const std::string& job_instance_uuid, int64_t start_time,
                                      int64_t end_time, int kind) {
  // Only level, code and flag are sent as separate fields; facility, module and message type
  // travel only inside alert_id.
  Alert_Id_Parts p = split_alert_id(alert_id);
  js::Object body;
  // Any kind other than 1 is filed as "job".
  body.set("kind", kind == 1 ? "servant" : "job");
  body.set("alert_id", alert_id);
  body.set("level", p.level);
  body.set("code", p.code);
  body.set("flags", p.flag);
  body.set("params", params);
  body.set("job_revision", job_revision);
  body.set("host_uuid", host_uuid);
  body.set("resource_uuid", resource_uuid);
  body.set("def_id", def_id);
  body.set("job_instance_uuid", job_instance_uuid);
  body.set("start_time", start_time);
  body.set("end_time", end_time);
  if (!client_->post("/d2/alerts/v1", body, nullptr)) {
    char id[24];
    // The id is written as 16 hex digits, for example 0x3000000000000005, so that its bit fields
    // can be read off the log line.
    std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(alert_id));
    VLOG_WARNING("Failed to send alert %s: %s\n", id, client_->error().c_str());
    return false;
  }
  return true;
}

bool RESTful_Alert_Client::send_job_alert(int level, int code, int flags, const js::Value& args,
                                          const js::Object& job) {
  // Starts from a copy of the job object, so its identity keys go out as given. The keys set below
  // overwrite any job key with the same name.
  js::Object body = job;
  body.set("kind", "job");
  body.set("level", level);
  body.set("code", code);
  body.set("flags", flags);
  body.set("params", args);
  if (!client_->post("/d2/alerts/v1", body, nullptr)) {
    VLOG_WARNING("Failed to send job alert %d/%d: %s\n", level, code, client_->error().c_str());
    return false;
  }
  return true;
}

std::string RESTful_Alert_Client::error() const {
  return client_->error();
}

}  // namespace corvanta

// RESTful_Alert_Client: files alerts with the storage service. Alert ids are
// 64-bit: level in bits 60..63, a flag in bit 44, facility 36..43, module
// 28..35, message type 20..27, code 0..19. Calls from several threads are
// serialised; sending is best effort for callers that ignore the result.
#pragma once

#include "host/storage/json_client.h"
#include "json/value.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvanta {

class RESTful_Alert_Client {
 public:
  RESTful_Alert_Client();

  // Binds to the service; timeout and max_reconnect_secs below 0 mean the
  // defaults (no limit of our own, 10 seconds of retries).
  bool init(const std::string& host, uint16_t port, bool ssl,
            const json_spirit::Secure_String& access_key, int timeout, int max_reconnect_secs);
  bool init_url(const std::string& base_url, const json_spirit::Secure_String& access_key);

  // A servant alert with its job identity; kind 1 = servant alert.
  bool send_alert(uint64_t alert_id, const json_spirit::Array& params, int64_t job_revision,
                  const std::string& host_uuid, const std::string& resource_uuid,
                  const std::string& def_id, const std::string& job_instance_uuid,
                  int64_t start_time, int64_t end_time, int kind);
  // A job alert (the storage side of write_job_alert): level, code and flags
  // as split from the alert id, the arguments, and the job's identity keys.
  bool send_job_alert(int level, int code, int flags, const json_spirit::Value& args,
                      const json_spirit::Object& job);

  std::string error() const;

 private:
  std::unique_ptr<Upstream_JSON_RESTful_Client> client_;
};

// Splits an alert id into its fields.
struct Alert_Id_Parts {
  int level, flag, facility, module, message_type, code;
};
Alert_Id_Parts split_alert_id(uint64_t id);

}  // namespace corvanta

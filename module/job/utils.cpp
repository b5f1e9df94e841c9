/*
 * Files job alerts: commit_alerts reads each object element of a servant's list and files its
 * arguments through write_alert, which splits the alert id into level, code and flags.
 */
#include "module/job/utils.h"

#include "host/log.h"
#include "host/storage/alert.h"
#include "json/read_write.h"
#include "module/json_binding/json_binding.h"

namespace cnware {

bool write_alert(corvanta::Job* job, uint64_t alert_id, const json_spirit::Array& args) {
  corvanta::Alert_Id_Parts id = corvanta::split_alert_id(alert_id);
  return corvanta::write_job_alert(job, id.level, id.code, id.flag, json_spirit::Value(args), 1);
}

bool commit_alerts(corvanta::Job* job, const json_spirit::Array& alerts) {
  // Earlier alerts stay filed when a later element fails, since nothing here withdraws them.
  for (const json_spirit::Object& alert : alerts | json_spirit::get_obj) {
    uint64_t error_id = 0;
    const json_spirit::Array* params = nullptr;
    try {
      // params binds to the array stored inside alert without a copy, so it stays valid while
      // alerts does.
      json_spirit::extract_or_throw(alert)("error_id", error_id)("params", params);
    } catch (const std::exception& e) {
      VLOG_ERROR("Failed to extract alert: %s\n", e.what());
      return false;
    }
    if (!write_alert(job, error_id, *params)) {
      VLOG_ERROR("Failed to write alert: %s\n",
                 json_spirit::debug_text(json_spirit::Value(alert)).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace cnware

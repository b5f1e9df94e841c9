// Job alerts: alert ids split into the run's level, code and flags, and a
// servant's alert list filed into a real job run.
#include "host/log_capture.h"
#include "module/job/utils.h"
#include "tests/unit/module/job/job_fixture.h"

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// The fixture supplies job_, whose run collects the alerts written here.
class JobAlerts : public Job_Fixture {};

Array parse_array(const char* text) {
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v.get_array();
}

}  // namespace

// write_alert splits each 64-bit id into level, code and flags and appends one alert with the
// given params to the run. The expected parts are listed beside each id.
TEST_F(JobAlerts, WriteAlertSplitsTheId) {
  struct Case {
    uint64_t id;
    int level, code, flags;
  } cases[] = {
      {cnware::AGENT_CNWARE_ERROR_RESOLVE_ENTRY, 7, 3, 0},
      {cnware::AGENT_CNWARE_ERROR_MOUNT_SLOTS, 7, 19, 0},
      {cnware::AGENT_CNWARE_INFO_VM_BACKUP_SUCCESS, 3, 16, 0},
      {0x70001031f00abcdeull, 7, 0xabcde, 1},  // the flag bit, a wide code
  };
  for (auto& c : cases)
    ASSERT_TRUE(cnware::write_alert(job_.get(), c.id, Array{Value("vm"), Value(2)}));
  Array alerts = job_->run().alerts;
  ASSERT_EQ(alerts.size(), std::size(cases));
  for (size_t i = 0; i < alerts.size(); ++i) {
    const Object& a = alerts[i].get_obj();
    EXPECT_EQ(a.at("level").get_int(), cases[i].level) << i;
    EXPECT_EQ(a.at("code").get_int(), cases[i].code) << i;
    EXPECT_EQ(a.at("flags").get_int(), cases[i].flags) << i;
    EXPECT_EQ(a.at("params"), Value(Array{Value("vm"), Value(2)}));
  }
}

// Entries that are not objects, such as 5, are skipped. The object without error_id stops the
// commit, so only the alert before it is filed and the one after it is not.
TEST_F(JobAlerts, CommitStopsAtTheFirstBadAlert) {
  corvanta::Log_Capture log;
  EXPECT_FALSE(cnware::commit_alerts(
      job_.get(), parse_array(R"([{"error_id": 1, "params": []}, 5, {"params": []},
                                  {"error_id": 2, "params": []}])")));
  Array alerts = job_->run().alerts;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].get_obj().at("code").get_int(), 1);
  EXPECT_TRUE(log.contains("Failed to extract alert: ", LM_ERROR)) << log.all();

  // A key of the wrong kind ends the list too.
  EXPECT_FALSE(cnware::commit_alerts(
      job_.get(),
      parse_array(R"([{"error_id": "7", "params": []}, {"error_id": 3, "params": []}])")));
  EXPECT_FALSE(
      cnware::commit_alerts(job_.get(), parse_array(R"([{"error_id": 3, "params": {}}])")));
  EXPECT_EQ(job_->run().alerts.size(), 1u);

  // null and "x" are skipped without failing the commit, and this id is expected to give level 5
  // and code 4.
  EXPECT_TRUE(cnware::commit_alerts(
      job_.get(),
      parse_array(R"([{"error_id": 5764607737514164228, "params": ["vm-a"]}, null, "x"])")));
  alerts = job_->run().alerts;
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[1].get_obj().at("level").get_int(), 5);
  EXPECT_EQ(alerts[1].get_obj().at("code").get_int(), 4);
}

// Once the job is complete its run refuses new alerts, and the log shows the alert that could not
// be written.
TEST_F(JobAlerts, CommitFailsWhenTheRunRefuses) {
  job_->complete();
  corvanta::Log_Capture log;
  EXPECT_FALSE(
      cnware::commit_alerts(job_.get(), parse_array(R"([{"error_id": 1, "params": ["a"]}])")));
  EXPECT_TRUE(log.contains(R"(Failed to write alert: {"error_id":1,"params":["a"]})", LM_ERROR))
      << log.all();
}

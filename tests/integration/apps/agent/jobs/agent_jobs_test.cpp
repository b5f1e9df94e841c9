// Jobs through a real corvanta-agent: definitions checked at job.create, runs
// made by the test job creator service, their state, progress, alerts and
// result in job.status, one run at a time, cancel, remove, runs that outlive
// the agent, alerts sent to a real corvanta-backupd, and the command line.
#include "tests/integration/apps/agent/jobs/job_agent.h"
#include "tests/integration/apps/backupd/backupd_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using test_support::Temp_Root;
using namespace job_test;

// Each refused definition must come back as invalid params (-32602) with a message containing both
// "Invalid params: " and the fragment that names the offending key. A regression that returns a
// generic error, or names the wrong key, fails that case alone.
TEST(AgentJobs, CreateRefusesBadDefinitionsNamingTheKey) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  // Cases append a member after base, e.g. "type": 5 after "type": 1. The expected messages show
  // that the later duplicate member is the one validated.
  std::string base = R"("name": "n", "type": 1, "subtype": 1, "source": {}, "options": {})";
  // "taken" is created first so that the last case meets the duplicate-name rule; create always
  // sends type 1, subtype 1 and the given options.
  ASSERT_FALSE(a.create("taken", "{}").empty());
  struct Case {
    std::string params;
    // A fragment that must appear somewhere in the error message, not the whole text.
    const char* naming;
  } cases[] = {
      {"[1]", "params must be an object"},
      {R"({"type": 1, "subtype": 1, "source": {}, "options": {}})", "'name' is required"},
      {"{" + base + R"(, "type": 5})", "'type' must be"},
      {"{" + base + R"(, "subtype": 24})", "'subtype' of a backup"},
      {"{" + base + R"(, "retry_count": "3"})", "'retry_count' must be a whole number"},
      {"{" + base + R"(, "options": null})", "'options' must be an object"},
      {"{" + base + R"(, "id": "../../etc"})", "'id' must be"},
      {"{" + base + R"(, "target": {"id": 1}})", "'target.id' must be a string"},
      {"{" + base + R"(, "nmae": "x"})", "unknown key 'nmae'"},
      {"{" + base + R"(, "host_id": "no-such-platform"})", "'host_id': no platform"},
      {"{" + base + R"(, "backup_protection_password": "plain words"})",
       "'backup_protection_password' must be encrypted for the agent's key"},
      {R"({"name": "taken", "type": 1, "subtype": 1, "source": {}, "options": {}})",
       "'name': a job named 'taken' exists"},
  };
  for (auto& c : cases) {
    // agent().call rather than a.call: the raw response keeps its error member for code_of and
    // message_of.
    Object r = a.agent().call("job.create", json(c.params));
    EXPECT_EQ(code_of(r), -32602) << c.params;
    EXPECT_NE(message_of(r).find("Invalid params: "), std::string::npos) << message_of(r);
    EXPECT_NE(message_of(r).find(c.naming), std::string::npos)
        << c.params << " -> " << message_of(r);
  }
  // A given id is kept, and taken only once; nothing refused was stored.
  Object r = a.call("job.create", json("{" + base + R"(, "id": "nightly-1", "name": "x"})"));
  // A caller-given id is stored as sent, not replaced by a generated one.
  EXPECT_EQ(r.at("id").get_str(), "nightly-1") << json_spirit::write(Value(r));
  // The same id under a different name must still be refused, so the id check does not depend on
  // the name check.
  r = a.agent().call("job.create", json("{" + base + R"(, "id": "nightly-1", "name": "y"})"));
  EXPECT_NE(message_of(r).find("'id': a job with id 'nightly-1' exists"), std::string::npos);
  // Exactly two jobs means none of the twelve refused definitions, nor the duplicate id, left
  // anything behind; the test expects creation order.
  Array jobs = a.call("job.list", Object()).at("jobs").get_array();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].get_obj().at("name").get_str(), "taken");
  // A job that has never run reports IDLE.
  EXPECT_EQ(jobs[0].get_obj().at("state_name").get_str(), "IDLE");
  EXPECT_EQ(jobs[1].get_obj().at("name").get_str(), "x");
}

TEST(AgentJobs, ARunReportsStateProgressAlertsAndResultAndTheyOutliveTheAgent) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  // Options for the test job creator: two machines, a half-second run, one alert and a result that
  // status reports under "test".
  std::string id = a.create("nightly", R"({"machines": 2, "seconds": 0.5,
      "alerts": [{"level": 7, "code": 3, "flags": 1, "params": ["vm-a", "Tag"]}],
      "result": {"histories": [1, 2]}})");
  // job.run returns while the run is still going, with a run_id that every later status of this
  // run must carry.
  Object started = a.run("nightly");
  ASSERT_EQ(started.at("state").get_int(), STATE_RUNNING) << json_spirit::write(Value(started));
  std::string run_id = started.at("run_id").get_str();
  // While it runs: RUNNING, its machines pending, its alert already there.
  Object s = a.status(id);
  EXPECT_TRUE(s.at("running").get_bool());
  EXPECT_EQ(s.at("state_name").get_str(), "RUNNING");
  // record_state reads the first four bytes of the activity record as an int32, so this checks the
  // file servants read as well as job.status.
  EXPECT_EQ(a.record_state(id), STATE_RUNNING);
  // wait_end polls job.status every 50 ms for up to 30 s until running is false; s keeps the last
  // status.
  ASSERT_TRUE(a.wait_end(id, &s)) << json_spirit::write(Value(s));
  // check runs on the live status and again after a restart, so every field it reads must come
  // back from the store.
  auto check = [&](const Object& s) {
    EXPECT_EQ(s.at("state").get_int(), STATE_COMPLETED) << json_spirit::write(Value(s));
    EXPECT_EQ(s.at("run_id").get_str(), run_id);
    EXPECT_GE(s.at("end_time").get_int64(), s.at("start_time").get_int64());
    EXPECT_EQ(s.at("result"), json(R"({"test": {"histories": [1, 2]}})"));
    ASSERT_EQ(s.at("progress").get_array().size(), 2u);
    for (auto& m : s.at("progress").get_array()) {
      EXPECT_EQ(m.get_obj().at("state_name").get_str(), "COMPLETED");
      EXPECT_EQ(m.get_obj().at("processed_bytes").get_uint64(), 1024u);
    }
    ASSERT_EQ(s.at("alerts").get_array().size(), 1u);
    const Object& alert = s.at("alerts").get_array()[0].get_obj();
    EXPECT_EQ(alert.at("level").get_int(), 7);
    EXPECT_EQ(alert.at("code").get_int(), 3);
    EXPECT_EQ(alert.at("flags").get_int(), 1);
    EXPECT_EQ(alert.at("params"), json(R"(["vm-a", "Tag"])"));
    // With no backupd in agent.conf, alerts stay "local" and alerts_to says why;
    // AlertsGoToTheStorageServicesAlerts covers the "sent" case.
    EXPECT_EQ(alert.at("delivery").get_str(), "local");
    EXPECT_NE(s.at("alerts_to").get_str().find("no storage service is configured"),
              std::string::npos);
  };
  check(s);
  EXPECT_EQ(a.record_state(id), STATE_COMPLETED);
  // The store keeps the run across a restart.
  a.agent().stop();
  ASSERT_TRUE(a.start()) << a.agent().log();
  // Looked up by name here, by id before; job.status accepts either.
  check(a.status("nightly"));
  struct stat st;
  // Masking with 0777 drops the file-type bits; 0600 means only the owner may read or write the
  // job store.
  ASSERT_EQ(stat((a.state_dir() + "/jobs/jobs.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two ways a run ends in ERROR, each with its own message: the creator asking for failure, and a
// run that ends without reporting an outcome.
TEST(AgentJobs, OutcomesOfFailingRuns) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  struct Case {
    const char* options;
    const char* message;
  } cases[] = {
      {R"({"outcome": "failure"})", "the test asked for a failure"},
      {R"({"outcome": "none"})", "the run ended without an outcome"},
  };
  int n = 0;
  for (auto& c : cases) {
    // n++ gives the names f0 and f1, so the two jobs never clash on the name rule.
    std::string id = a.create("f" + std::to_string(n++), c.options);
    a.run(id);
    Object s;
    ASSERT_TRUE(a.wait_end(id, &s));
    EXPECT_EQ(s.at("state").get_int(), STATE_ERROR) << c.options;
    EXPECT_EQ(s.at("message").get_str(), c.message);
  }
}

TEST(AgentJobs, OneRunAtATimeCancelAndRemove) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  // 60 seconds keeps the run surely alive through the refusal checks below.
  std::string id = a.create("long", R"({"seconds": 60, "machines": 1})");
  ASSERT_EQ(a.run(id).at("state").get_int(), STATE_RUNNING);
  // A second run of a running job, here named rather than given by id, is refused as invalid
  // params.
  Object again = a.agent().call("job.run", Object{{"id", Value("long")}});
  EXPECT_EQ(code_of(again), -32602);
  EXPECT_NE(message_of(again).find("job 'long' is already running"), std::string::npos);
  Object rm = a.agent().call("job.remove", Object{{"id", Value(id)}});
  EXPECT_NE(message_of(rm).find("is running; cancel it first"), std::string::npos);

  // t0 times the cancel: a 60-second run ending within 5 s proves that cancel stops the run
  // instead of waiting for it.
  auto t0 = std::chrono::steady_clock::now();
  Object c = a.call("job.cancel", Object{{"id", Value(id)}});
  // The run may have reacted already.
  EXPECT_TRUE(c.at("state_name").get_str() == "CANCELING" ||
              c.at("state_name").get_str() == "CANCELED")
      << json_spirit::write(Value(c));
  Object s;
  // 10 s instead of wait_end's default 30 s, for a quicker failure if cancel hangs.
  ASSERT_TRUE(a.wait_end(id, &s, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(s.at("state").get_int(), STATE_CANCELED);
  EXPECT_EQ(a.record_state(id), STATE_CANCELED);
  // Cancelling an ended run is refused rather than ignored.
  Object twice = a.agent().call("job.cancel", Object{{"id", Value(id)}});
  EXPECT_NE(message_of(twice).find("job 'long' is not running"), std::string::npos);

  // A new run after the end; then the job goes with its record.
  ASSERT_EQ(a.run(id).at("state").get_int(), STATE_RUNNING);
  a.call("job.cancel", Object{{"id", Value(id)}});
  ASSERT_TRUE(a.wait_end(id));
  // Removal by name returns the job's id.
  EXPECT_EQ(a.call("job.remove", Object{{"id", Value("long")}}).at("id").get_str(), id);
  // -1 is what record_state gives when the record file holds fewer than four bytes, so the
  // activity record went with the job.
  EXPECT_EQ(a.record_state(id), -1);
  // After removal every per-job method refuses with the same "no job" message.
  for (const char* method : {"job.status", "job.run", "job.cancel", "job.remove"}) {
    Object r = a.agent().call(method, Object{{"id", Value(id)}});
    EXPECT_EQ(code_of(r), -32602) << method;
    EXPECT_NE(message_of(r).find("no job '" + id + "'"), std::string::npos) << message_of(r);
  }
}

TEST(AgentJobs, TheParserServicesOfTheTypeReadSourceAndOptions) {
  // Each pair adds a service to svc.conf whose factory comes from the test jobs library, since no
  // library is given.
  Job_Agent a("", {{"CNware_Backup_Source_Parser_Creator", "Test_Source_Parser_Creator"},
                   {"CNware_Backup_Options_Parser_Creator", "Test_Options_Parser_Creator"}});
  ASSERT_TRUE(a.start()) << a.agent().log();
  // base leaves out source and options so that each case supplies its own.
  std::string base = R"("name": "p", "type": 1, "subtype": 1)";
  struct Case {
    std::string params, naming;
  } cases[] = {
      {"{" + base + R"(, "source": {"entries": [], "refuse": 1}, "options": {}})",
       "'source': parse error at line 1, column"},
      {"{" + base + R"(, "source": {}, "options": {"refuse": true}})", "'options': parse error"},
  };
  for (auto& c : cases) {
    Object r = a.agent().call("job.create", json(c.params));
    EXPECT_EQ(code_of(r), -32602) << c.params;
    EXPECT_NE(message_of(r).find(c.naming), std::string::npos) << message_of(r);
    EXPECT_NE(message_of(r).find("the test parser refuses this text"), std::string::npos)
        << message_of(r);
  }
  // The parsers' results reach the job: the source's own id and name, not
  // those of an entry. A restore has no parser services here: plain JSON.
  std::string source =
      R"({"id": "src-1", "name": "S", "entries": [{"id": "inner", "name": "in"}]})";
  Object r = a.call("job.create", json(R"({"name": "b", "type": 1, "subtype": 1, "source": )" +
                                       source + R"(, "options": {"show_source": true}})"));
  std::string backup = r.at("id").get_str();
  // Type 2, subtype 24 is a restore, which has no parser services here, so its source stays plain
  // JSON.
  r = a.call("job.create", json(R"({"name": "r", "type": 2, "subtype": 24, "source": )" + source +
                                R"(, "options": {"show_source": true}})"));
  std::string restore = r.at("id").get_str();
  for (auto& job : {backup, restore}) {
    a.run(job);
    Object s;
    ASSERT_TRUE(a.wait_end(job, &s));
    // Both keep the source's own id and name rather than the entry's; only the backup's source
    // went through a parser, so parsed is true for it alone.
    EXPECT_EQ(s.at("result").get_obj().at("source"),
              json(std::string(R"({"id": "src-1", "name": "S", "parsed": )") +
                   (job == backup ? "true" : "false") + "}"))
        << json_spirit::write(Value(s));
  }
}

TEST(AgentJobs, TheModuleParserServicesKeepSourceAndOptions) {
  // The same service names, now made by the module library's factories instead of the test
  // library's.
  Job_Agent a("", {{"CNware_Backup_Source_Parser_Creator", "CNware_Backup_Source_Parser_Creator",
                    CNWARE_MODULE_LIB},
                   {"CNware_Backup_Options_Parser_Creator", "CNware_Backup_Options_Parser_Creator",
                    CNWARE_MODULE_LIB}});
  ASSERT_TRUE(a.start()) << a.agent().log();
  std::string source =
      R"({"id": "src-1", "name": "S", "entries": [{"id": "inner", "name": "in", "type": "Tag"}]})";
  // show_parts asks the result to report the texts and plain flags the parsers left on the job.
  std::string options = R"({"show_source": true, "show_parts": true, "channels": 4})";
  Object r = a.call("job.create", json(R"({"name": "b", "type": 1, "subtype": 1, "source": )" +
                                       source + R"(, "options": )" + options + "}"));
  ASSERT_TRUE(r.count("id")) << json_spirit::write(Value(r));
  std::string job = r.at("id").get_str();
  a.run(job);
  Object s;
  ASSERT_TRUE(a.wait_end(job, &s));
  const Object& result = s.at("result").get_obj();
  // Unlike the test parser in the previous test, the module's parser yields "parsed": false for a
  // backup.
  EXPECT_EQ(result.at("source"), json(R"({"id": "src-1", "name": "S", "parsed": false})"))
      << json_spirit::write(Value(s));
  // The module's results, not the host's plain values, hold the whole texts.
  EXPECT_EQ(result.at("parts"), json(R"({"source": )" + source + R"(, "options": )" + options +
                                     R"(, "source_plain": false, "options_plain": false})"))
      << json_spirit::write(Value(s));
}

TEST(AgentJobs, WithoutItsCreatorServiceARunIsRefusedClearly) {
  // conf_extra adds a second job_creator member after Test_Job_Creator; the test expects the agent
  // to use CNware_Job_Creator, which svc.conf never loads.
  Job_Agent a(R"(, "job_creator": "CNware_Job_Creator")");
  ASSERT_TRUE(a.start()) << a.agent().log();
  // Creation needs no creator service; only a run does.
  std::string id = a.create("j", "{}");
  Object r = a.agent().call("job.run", Object{{"id", Value(id)}});
  // The missing creator is an internal error (-32603), not invalid params.
  EXPECT_EQ(code_of(r), -32603);
  EXPECT_NE(message_of(r).find("the job creator service CNware_Job_Creator is not loaded"),
            std::string::npos)
      << message_of(r);
  // The refused run must not leave the job marked as running.
  EXPECT_FALSE(a.status(id).at("running").get_bool());
}

TEST(AgentJobs, ARunCutShortByTheAgentsEndIsMarkedAtTheNextStart) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  // 120-second runs, so only the agent's end can cut them short.
  std::string stopped = a.create("stopped", R"({"seconds": 120})");
  std::string killed = a.create("killed", R"({"seconds": 120})");
  // SIGTERM: the agent cancels its runs before it goes.
  ASSERT_EQ(a.run(stopped).at("state").get_int(), STATE_RUNNING);
  auto t0 = std::chrono::steady_clock::now();
  a.agent().stop();
  // Under 5 s: stopping must cancel the run rather than wait out its 120 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(a.start()) << a.agent().log();
  Object s = a.status(stopped);
  EXPECT_EQ(s.at("state").get_int(), STATE_CANCELED) << json_spirit::write(Value(s));

  // SIGKILL: nothing ends the run; the next start marks it interrupted and
  // tells servants left from it to stop.
  ASSERT_EQ(a.run(killed).at("state").get_int(), STATE_RUNNING);
  // SIGKILL first gives the agent no chance to end the run; stop then only finishes with the
  // process before the restart.
  ASSERT_EQ(kill(a.agent().pid(), SIGKILL), 0);
  a.agent().stop();
  // Nothing updated the record, so it still says RUNNING until the next start.
  EXPECT_EQ(a.record_state(killed), STATE_RUNNING);
  ASSERT_TRUE(a.start()) << a.agent().log();
  s = a.status(killed);
  // The status reports ERROR with "interrupted", while the record holds ABORTING (20), the state
  // that tells leftover servants to stop.
  EXPECT_EQ(s.at("state").get_int(), STATE_ERROR) << json_spirit::write(Value(s));
  EXPECT_FALSE(s.at("running").get_bool());
  EXPECT_NE(s.at("message").get_str().find("interrupted"), std::string::npos);
  EXPECT_GE(s.at("end_time").get_int64(), s.at("start_time").get_int64());
  EXPECT_EQ(a.record_state(killed), STATE_ABORTING);
  // And it runs again.
  ASSERT_EQ(a.run(killed).at("state").get_int(), STATE_RUNNING);
}

TEST(AgentJobs, AlertsGoToTheStorageServicesAlerts) {
  storage_test::Backupd_Process backupd;
  ASSERT_TRUE(backupd.start());
  // conf_extra points the agent at the real backupd, with its key.
  Job_Agent a(", \"backupd\": \"" + backupd.base_url + "\", \"access_key\": \"" + backupd.key +
              "\"");
  ASSERT_TRUE(a.start()) << a.agent().log();
  std::string id =
      a.create("alerting", R"({"alerts": [{"level": 5, "code": 20, "params": {"vms": ["a"]}},
      {"level": 3, "code": 16, "params": ["vm-b"]}]})",
               R"(, "host_id": "", "job_revision": 4)");
  std::string run_id = a.run(id).at("run_id").get_str();
  Object s;
  // Delivery is asynchronous: poll up to 30 s until both alerts exist and none is still "pending".
  ASSERT_TRUE(a.wait_status(
      id,
      [](const Object& s) {
        const Array& alerts = s.at("alerts").get_array();
        if (alerts.size() != 2) return false;
        for (auto& x : alerts)
          if (x.get_obj().at("delivery").get_str() == "pending") return false;
        return true;
      },
      std::chrono::seconds(30), &s))
      << json_spirit::write(Value(s));
  for (auto& x : s.at("alerts").get_array())
    EXPECT_EQ(x.get_obj().at("delivery").get_str(), "sent") << json_spirit::write(Value(s));
  EXPECT_NE(s.at("alerts_to").get_str().find(backupd.base_url), std::string::npos);
  Value rows;
  // The test expects the rows in the order the alerts were defined.
  ASSERT_TRUE(backupd.client()->get("/d2/alerts/v1", Object{{"kind", Value("job")}}, &rows));
  const Array& got = rows.get_obj().at("rows").get_array();
  ASSERT_EQ(got.size(), 2u) << json_spirit::write(rows);
  const Object& first = got[0].get_obj();
  // def_id carries the job id and job_instance_uuid the run id, linking each alert to this run.
  EXPECT_EQ(first.at("def_id").get_str(), id);
  EXPECT_EQ(first.at("job_instance_uuid").get_str(), run_id);
  EXPECT_EQ(first.at("job_revision").get_int(), 4);
  EXPECT_EQ(first.at("level").get_int(), 5);
  EXPECT_EQ(first.at("code").get_int(), 20);
  EXPECT_EQ(first.at("params"), json(R"({"vms": ["a"]})"));
  EXPECT_EQ(got[1].get_obj().at("params"), json(R"(["vm-b"])"));
}

TEST(AgentJobs, CommandLine) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  // cli returns the exit code and stdout and stderr merged; a new agent has no jobs.
  auto [rc, out] = cli(a, "jobs");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("No jobs"), std::string::npos) << out;
  // The definition is read from a file in the private root; the CLI resolves it there through
  // CORVANTA_ROOT.
  ASSERT_TRUE(a.root().write("def.json", R"({"name": "cli-job", "type": 1, "subtype": 2,
      "source": {}, "options": {"machines": 2, "seconds": 1, "result": {"n": 1},
      "alerts": [{"level": 7, "code": 3, "params": ["x"]}]}})"));
  std::tie(rc, out) = cli(a, "job create " + a.root().file("def.json"));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Created job cli-job"), std::string::npos) << out;

  // Watching a run: its machines as they change, then the whole status.
  std::tie(rc, out) = cli(a, "job run cli-job --watch");
  EXPECT_EQ(rc, 0) << out;
  for (const char* says :
       {"cli-job: RUNNING", "machine 1 (vm-1): PENDING",
        "machine 2 (vm-2): COMPLETED  1.0 KiB of 1.0 KiB (100%)", "alert: error code 3 [\"x\"]",
        "cli-job: COMPLETED", "Machines (2):", "Result:", "\"n\": 1"})
    EXPECT_NE(out.find(says), std::string::npos) << says << " in:\n" << out;
  // The RUNNING line must come before the COMPLETED line, not merely both appear.
  EXPECT_LT(out.find("cli-job: RUNNING"), out.find("cli-job: COMPLETED")) << out;

  // --json must print nothing but parseable JSON.
  std::tie(rc, out) = cli(a, "--json job show cli-job");
  EXPECT_EQ(rc, 0) << out;
  Value shown = json(out);
  EXPECT_EQ(shown.get_obj().at("state_name").get_str(), "COMPLETED");
  std::tie(rc, out) = cli(a, "--json jobs");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(json(out).get_obj().at("jobs").get_array().size(), 1u) << out;

  // A failing run watched ends in exit code 1; a running one cannot be removed.
  a.create("failing", R"({"outcome": "failure"})");
  // A watched run that ends in ERROR gives exit code 1, and the output carries the run's message.
  std::tie(rc, out) = cli(a, "job run failing --watch");
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("ERROR: the test asked for a failure"), std::string::npos) << out;
  a.create("slow", R"({"seconds": 60})");
  // Started through RPC, without watching, so the cases below meet a running job.
  a.run("slow");
  // In these cases exit code 0 is success, 1 a refusal by the agent or an unreadable file, and 2 a
  // usage error. Order matters: rm and show see slow still running before "job cancel slow".
  struct Case {
    std::string args;
    int rc;
    const char* says;
  } cases[] = {
      {"jobs", 0, "slow"},
      {"job show slow", 0, "RUNNING (running)"},
      {"job rm slow", 1, "corvanta: job 'slow' is running; cancel it first"},
      {"job show nope", 1, "corvanta: no job 'nope'"},
      {"job cancel cli-job", 1, "job 'cli-job' is not running"},
      {"job cancel slow", 0, "Cancelling job slow"},
      {"job show", 2, "Usage: corvanta job show JOB [--watch]"},
      {"job rm a b", 2, "give one job"},
      {"job cancel slow --watch", 2, "unknown option --watch"},
      {"job create", 2, "Usage: corvanta job create"},
      {"job create /nonexistent/def.json", 1, "cannot read '/nonexistent/def.json'"},
  };
  for (auto& c : cases) {
    std::tie(rc, out) = cli(a, c.args);
    EXPECT_EQ(rc, c.rc) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
  // The cancel among the cases ends slow; only then may it be removed.
  ASSERT_TRUE(a.wait_end("slow"));
  std::tie(rc, out) = cli(a, "job rm slow");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Removed job slow"), std::string::npos) << out;
}

TEST(AgentJobs, CtrlCStopsWatchingAndTheRunGoesOn) {
  Job_Agent a;
  ASSERT_TRUE(a.start()) << a.agent().log();
  std::string id = a.create("watched", R"({"seconds": 60})");
  a.run(id);
  test_support::Process watcher;
  test_support::Process_Options o;
  // Started as a Process rather than through cli, which waits for the exit; this one has to be
  // signalled while it watches.
  o.args = {CORVANTA_CLI_BIN, "--agent", a.agent().address(), "job", "show", "watched", "--watch"};
  o.env = {"CORVANTA_ROOT=" + a.root().path()};
  o.out = test_support::Output::CAPTURE;
  o.err_to_out = true;
  ASSERT_TRUE(watcher.start(o));
  // Waiting for the first status line ensures SIGINT lands while the watch is under way.
  ASSERT_TRUE(watcher.wait_for_line("watched: RUNNING", std::chrono::seconds(10)))
      << watcher.output();
  watcher.signal(SIGINT);
  // Ctrl-C while watching is a normal exit (0), not a failure.
  EXPECT_EQ(watcher.wait(), 0) << watcher.output();
  EXPECT_NE(watcher.output().find("Stopped watching; the job goes on"), std::string::npos)
      << watcher.output();
  // Only the watcher stopped; the run must still be going.
  EXPECT_TRUE(a.status(id).at("running").get_bool());
  // Cancel so that the 60-second run does not outlast the test.
  a.call("job.cancel", Object{{"id", Value(id)}});
  EXPECT_TRUE(a.wait_end(id));
}

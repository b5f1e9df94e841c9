// Job_Agent: a corvanta-agent in a private root for job tests: its job
// creator is the test library's (tests/support/servants/test_job_creator.cpp),
// its servants the test servant handlers run by this build's
// corvanta-servant; helpers to create, run and follow jobs and to run the
// command line. For integration tests.
#pragma once

#include "tests/integration/apps/agent/agent_process.h"
#include "tests/support/servants/servant_conf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace job_test {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
using test_support::Temp_Root;

inline constexpr int STATE_RUNNING = 3, STATE_COMPLETED = 7, STATE_CANCELED = 9, STATE_ERROR = 10,
                     STATE_ABORTING = 20;

inline Value json(const std::string& text) {
  Value v;
  EXPECT_TRUE(json_spirit::read(text, v)) << text;
  return v;
}

// A service for svc.conf: its name, its factory, and its library (the test
// library when empty).
struct Job_Service {
  Job_Service(std::string n, std::string f, std::string l = "")
      : name(std::move(n)), factory(std::move(f)), library(std::move(l)) {}
  std::string name, factory, library;
};

// An agent in a private root whose job creator is the test library's.
class Job_Agent {
 public:
  // conf_extra: more agent.conf members; services: more services for svc.conf.
  explicit Job_Agent(const std::string& conf_extra = "",
                     const std::vector<Job_Service>& services = {})
      : root_("corvanta-jobs-test"), agent_(root_.path()) {
    std::string conf = "etc/opt/nexaris/corvanta/agent/";
    root_.write(
        conf + "agent.conf",
        "{\"job_creator\": \"Test_Job_Creator\", \"job_stop_grace\": 20" + conf_extra + "}\n");
    std::string svc;
    auto add = [&](const Job_Service& s) {
      svc += "dynamic " + s.name + " Service_Object * " +
             (s.library.empty() ? std::string(CORVANTA_TEST_JOBS_LIB) : s.library) + ":_make_" +
             s.factory + "() \"\"\n";
    };
    add({"Test_Job_Creator", "Test_Job_Creator", ""});
    for (auto& s : services) add(s);
    root_.write(conf + "svc.conf", svc);
    // Servants: the test handlers and this build's corvanta-servant.
    test_support::write_test_servant_conf(root_.path());
    agent_.add_env("CORVANTA_SERVANT_PROGRAM=" + test_support::test_servant_program());
    seed_agent_key_pair(root_.path(), CORVANTA_TEST_KEY_CACHE);
  }

  bool start() { return agent_.start(); }
  Agent_Process& agent() { return agent_; }
  Temp_Root& root() { return root_; }
  std::string state_dir() const { return root_.path() + "/var/opt/nexaris/corvanta/agent"; }

  // The result of a call, or the error object.
  Object call(const std::string& method, const Value& params) {
    Object r = agent_.call(method, params);
    if (r.count("result") && r.at("result").type() == json_spirit::obj_type)
      return r.at("result").get_obj();
    return r;
  }
  std::string create(const std::string& name, const std::string& options,
                     const std::string& more = "") {
    Object r = call("job.create", json(R"({"name": ")" + name +
                                       R"(", "type": 1, "subtype": 1, "source": {}, "options": )" +
                                       options + more + "}"));
    EXPECT_TRUE(r.count("id")) << json_spirit::write(Value(r));
    return r.count("id") ? r.at("id").get_str() : "";
  }
  Object run(const std::string& job) { return call("job.run", Object{{"id", Value(job)}}); }
  Object status(const std::string& job) { return call("job.status", Object{{"id", Value(job)}}); }
  // Polls job.status until pred holds (true) or timeout passes.
  bool wait_status(const std::string& job, const std::function<bool(const Object&)>& pred,
                   std::chrono::seconds timeout, Object* last = nullptr) {
    auto end = std::chrono::steady_clock::now() + timeout;
    Object s;
    do {
      s = status(job);
      if (last) *last = s;
      if (pred(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool wait_end(const std::string& job, Object* last = nullptr,
                std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return wait_status(
        job, [](const Object& s) { return s.count("running") && !s.at("running").get_bool(); },
        timeout, last);
  }
  // The job's activity record's state, as a servant reads it.
  int record_state(const std::string& id) {
    std::string text = test_support::read_file(state_dir() + "/act/job/" + id);
    if (text.size() < 4) return -1;
    int32_t state;
    memcpy(&state, text.data(), 4);
    return state;
  }

 private:
  Temp_Root root_;
  Agent_Process agent_;
};

inline int code_of(const Object& r) {
  return Agent_Process::error_code(r);
}
inline std::string message_of(const Object& r) {
  return Agent_Process::error_message(r);
}

// The command line against this agent: (exit code, stdout + stderr).
inline std::pair<int, std::string> cli(Job_Agent& a, const std::string& args,
                                       std::chrono::seconds timeout = std::chrono::seconds(60)) {
  test_support::Process_Options o;
  o.args = test_support::shell(std::string(CORVANTA_CLI_BIN) + " --agent " + a.agent().address() +
                               " " + args);
  o.env = {"CORVANTA_ROOT=" + a.root().path()};
  o.err_to_out = true;
  auto r = test_support::run_command(o, timeout);
  return {r.exit_code, r.output};
}

}  // namespace job_test

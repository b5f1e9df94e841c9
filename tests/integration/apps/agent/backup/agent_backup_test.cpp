// Backup jobs of the CNware module through corvanta-agent: the agent runs
// as an agent machine of the simulated platform (its DMI names the agent
// machine), loads libcnware.so's job creator, parsers and inventory handler
// from its default configuration, and its servants back machines up into a
// real corvanta-backupd; RBD disks live in the test Ceph cluster.
#include "tests/integration/apps/agent/agent_world.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include "json/read_write.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;
namespace js = json_spirit;

namespace {

agent_test::World* world = nullptr;

class AgentBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new agent_test::World("agent-backup");
    world->start();
  }
  void SetUp() override {
    ASSERT_TRUE(world);
    ASSERT_TRUE(world->start_error.empty()) << "the world did not start: " << world->start_error;
  }

  static void TearDownTestSuite() {
    if (world) world->agent.reset();
    delete world;
    world = nullptr;
  }

  static Object call(const std::string& method, const Value& params) {
    return world->call(method, params);
  }

  // Creates and runs a backup job; its final status.
  static Object run_job(const std::string& name, const Array& entries, const Object& options,
                        int subtype = 1) {
    return world->run_job(
        Object{{"name", name},
               {"type", 1},
               {"subtype", subtype},
               {"host_id", world->platform},
               {"agent", "agent-0001"},
               {"retry_count", 0},
               {"retry_interval", 0},
               {"max_seconds_retry", 60},
               {"target", Object{{"id", world->pool.uuid}, {"name", "backups"}}},
               {"source", Object{{"id", "resource-" + name}, {"name", name}, {"entries", entries}}},
               {"options", options}});
  }

  static Object options(Object more = Object()) {
    Object o{{"channels", 2},
             {"parallel_vms", 2},
             {"parallel_vms_per_host", 2},
             {"parallel_disks_per_vm", 2},
             {"parallel_workers_per_disk", 2},
             {"compression", "lz4"},
             {"storage_reserved_percent", 0},
             {"storage_reserved_bytes", 0},
             {"reserve_snapshot", true}};
    for (auto& kv : more) o.set(kv.first, kv.second);
    return o;
  }

  using Cli_Result = agent_test::World::Cli_Result;
  static Cli_Result cli(const std::vector<std::string>& args) { return world->cli(args); }

  static std::set<std::string> history_names(const Object& status, bool succeeded) {
    return agent_test::World::history_names(status, succeeded);
  }
};

// Machines named by a host, a tag and a machine entry that overlap are each
// backed up once; the agent machine is never backed up; exclusions hold.
TEST_F(AgentBackup, OverlappingEntriesBackEachMachineUpOnceAndExclusionsHold) {
  Array entries{Object{{"id", "vm-web-01"}, {"name", "web-01"}, {"type", "VirtualMachine"}},
                Object{{"id", "host-1"}, {"name", "cnode-1"}, {"type", "HostSystem"}}};
  Object s = run_job("overlap", entries,
                     options(Object{{"exclusion", Array{"corvanta-*", "Corvanta-*", "db-*"}}}));
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  std::set<std::string> ok = history_names(s, true);
  // host-1 runs the agent machine (never backed up), web-01 and a machine
  // that the exclusions leave out.
  EXPECT_EQ(std::set<std::string>{"web-01"}, ok) << js::write(Value(s));
  EXPECT_TRUE(history_names(s, false).empty()) << js::write(Value(s));

  Object sets = call("catalog.sets", Value(Object{{"platform", "lab"}, {"vm", "web-01"}}));
  ASSERT_TRUE(sets.count("sets")) << js::write(Value(sets));
  EXPECT_EQ(1u, sets.at("sets").get_array().size()) << "one set per machine and run";
}

TEST_F(AgentBackup, UnknownEntryTypeRaisesItsAlertAndTheRestRuns) {
  if (!world->cluster->ready) GTEST_SKIP() << world->cluster->skip_reason;
  Array entries{Object{{"id", "x-1"}, {"name", "strange"}, {"type", "Datacenter"}},
                Object{{"id", "vm-ceph-01"}, {"name", "ceph-app-01"}, {"type", "VirtualMachine"}}};
  Object s = run_job("unknown-type", entries, options());
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_EQ(std::set<std::string>{"ceph-app-01"}, history_names(s, true));
  bool alerted = false;
  for (const Value& a : s.at("alerts").get_array()) {
    const Object& o = a.get_obj();
    if (o.at("level").get_int() == 7 && o.at("code").get_int() == 3) {
      alerted = true;
      EXPECT_EQ(js::write(Value(Array{"strange", "Datacenter"})), js::write(o.at("params")));
    }
  }
  EXPECT_TRUE(alerted) << js::write(Value(s));
}

// A machine chosen by name is backed up by the command line with the
// storage service's only pool; its progress, summary row and the outcome are
// shown.
TEST_F(AgentBackup, CliBacksUpAMachineByNameAndSummarisesIt) {
  Cli_Result r = cli({"backup", "lab", "--vm", "web-01", "--name", "cli-web"});
  ASSERT_EQ(0, r.code) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Backing up web-01 of lab as job cli-web")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("web-01 (vm-web-01): COMPLETED  48.0 MiB of 48.0 MiB"))
      << "live progress\n"
      << r.out;
  bool row = false;
  for (size_t at = 0, next; at < r.out.size(); at = next + 1) {
    next = r.out.find('\n', at);
    if (next == std::string::npos) next = r.out.size();
    std::string line = r.out.substr(at, next - at);
    if (line.rfind("web-01 ", 0) == 0)
      row = line.find(" full ") != std::string::npos && line.find(" ok ") != std::string::npos;
  }
  EXPECT_TRUE(row) << "a summary row: web-01, full, ok\n" << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Job cli-web COMPLETED: 1 machine backed up, 0 not"))
      << r.out;
}

// --json gives the final status with the "cnware" result. The same selection
// again (by id this time), incremental, finds the first run's set: the job's
// source id is the selection's.
TEST_F(AgentBackup, CliJsonGivesTheStatusAndIncrementalsOfASelectionFindTheirBase) {
  if (!world->cluster->ready) GTEST_SKIP() << world->cluster->skip_reason;
  auto run = [](const std::vector<std::string>& args, int subtype, int backup_type) {
    Cli_Result r = cli(args);
    ASSERT_EQ(0, r.code) << r.out << r.err;
    Value status;
    ASSERT_TRUE(js::read(r.out, status)) << "standard output is one JSON status\n" << r.out;
    ASSERT_EQ(js::obj_type, status.type()) << r.out;
    const Object& s = status.get_obj();
    EXPECT_EQ("COMPLETED", s.at("state_name").get_str());
    EXPECT_EQ(subtype, s.at("subtype").get_int());
    const Array& history = s.at("result").get_obj().at("cnware").get_array();
    ASSERT_EQ(1u, history.size()) << r.out;
    const Object& h = history[0].get_obj();
    EXPECT_EQ("ceph-app-01", h.at("name").get_str());
    EXPECT_TRUE(h.at("succeed").get_bool());
    EXPECT_EQ(backup_type, h.at("backup_type").get_int()) << r.out;
  };
  run({"--json", "backup", "lab", "--vm", "ceph-app-01", "--name", "cli-ceph"}, 1, 1);
  run({"--json", "backup", "lab", "--vm", "vm-ceph-01", "--incremental", "--compression", "zstd",
       "--name", "cli-ceph-2"},
      2, 2);
}

// Ctrl-C on a terminal asks whether to cancel the job; yes cancels it and
// the command watches the run to its end (not COMPLETED: exit code 1). The
// terminal is the pseudo-terminal of script(1), fed through its input; the
// command is exec'd so that no shell between them takes the Ctrl-C as its own
// (dash would then end itself by SIGINT and script would answer 130).
TEST_F(AgentBackup, CliCtrlCOnATerminalOffersToCancelTheJob) {
  test_support::Process p;
  test_support::Process_Options o;
  o.args = {"script", "-qefc",
            "exec " + std::string(CORVANTA_CLI_BIN) + " --agent " + world->agent->address() +
                " backup lab --vm web-01 --name cli-cancel",
            "/dev/null"};
  o.env = {"CORVANTA_ROOT=" + world->root.path()};
  o.pipe_stdin = true;
  o.out = test_support::Output::CAPTURE;
  o.err_to_out = true;
  ASSERT_TRUE(p.start(o)) << p.error();
  ASSERT_TRUE(p.wait_for_line("web-01 (vm-web-01): PENDING", std::chrono::seconds(30)))
      << p.output();
  ASSERT_EQ(1, write(p.stdin_fd(), "\x03", 1));
  ASSERT_TRUE(
      p.wait_until([&] { return p.output().find("Cancel the job? [y/N]") != std::string::npos; },
                   std::chrono::seconds(10)))
      << p.output();
  ASSERT_EQ(2, write(p.stdin_fd(), "y\n", 2));
  ASSERT_TRUE(p.wait_for_exit(std::chrono::minutes(2))) << p.output();
  EXPECT_EQ(1, p.exit_status()) << p.output();
  EXPECT_NE(std::string::npos, p.output().find("Cancelling job cli-cancel; watching until it ends"))
      << p.output();
  EXPECT_NE(std::string::npos, p.output().find("Job cli-cancel CANCELED")) << p.output();
  Object s = call("job.status", Value(Object{{"id", "cli-cancel"}}));
  EXPECT_EQ("CANCELED", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_FALSE(s["running"].get_bool());
}

// What the command refuses, before anything is created.
TEST_F(AgentBackup, CliRefusesBadSelectionsClearly) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"backup", "lab", "--vm", "no-such-machine"},
       1,
       "no VirtualMachine named 'no-such-machine' or with that id on platform lab"},
      {{"backup", "lab", "--tag", "no-such-tag"}, 1, "no Tag named 'no-such-tag'"},
      {{"backup", "nowhere", "--vm", "web-01"}, 1, "no platform named 'nowhere'"},
      {{"backup", "lab", "--vm", "web-01", "--storage-pool", "nope"}, 1, "no storage pool 'nope'"},
      {{"backup", "lab"}, 2, "select what to back up with --vm"},
      {{"backup", "lab", "--vm"}, 2, "--vm needs an id or a name"},
      {{"backup", "lab", "--vm", "web-01", "--compression", "gzip"},
       2,
       "--compression must be lz4, zstd or none"},
      {{"backup", "lab", "--vm", "web-01", "--parallel-vms", "0"},
       2,
       "--parallel-vms needs a number from 1"},
  };
  Object before = call("job.list", Value(Object()));
  for (const Case& c : cases) {
    Cli_Result r = cli(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(c.code, r.code) << line << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << line << "\n" << r.err;
  }
  EXPECT_EQ(js::write(Value(before)), js::write(Value(call("job.list", Value(Object())))))
      << "no job was created";
}

}  // namespace

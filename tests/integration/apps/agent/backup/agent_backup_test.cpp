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
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <signal.h>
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

  static bool start_agent(const test_support::Temp_Root& root,
                          std::unique_ptr<Agent_Process>& agent, std::string& platform,
                          std::string& error) {
    return world->start_agent(root, agent, platform, error);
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

  // Creates a backup job (more: keys over the definition's) and starts it;
  // its id.
  static std::string start_job(const std::string& name, const Array& entries, const Object& options,
                               int subtype = 1, Object more = Object(),
                               Agent_Process* agent = nullptr, const std::string& platform = "") {
    Object def{{"name", name},
               {"type", 1},
               {"subtype", subtype},
               {"host_id", platform.empty() ? world->platform : platform},
               {"agent", "agent-0001"},
               {"retry_count", 0},
               {"retry_interval", 0},
               {"max_seconds_retry", 60},
               {"target", Object{{"id", world->pool.uuid}, {"name", "backups"}}},
               {"source", Object{{"id", "resource-" + name}, {"name", name}, {"entries", entries}}},
               {"options", options}};
    for (auto& kv : more) def.set(kv.first, kv.second);
    return world->start_job(def, agent);
  }

  // Waits for the job's run to end; its final status.
  static Object wait_job(const std::string& id, Agent_Process* agent = nullptr) {
    return world->wait_job(id, agent);
  }

  // Creates and runs a backup job; its final status.
  static Object run_job(const std::string& name, const Array& entries, const Object& options,
                        int subtype = 1) {
    return wait_job(start_job(name, entries, options, subtype));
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

  static Array history(const Object& status) {
    const Value* result = js::object_get_value(status, "result");
    const Array* h = result && result->type() == js::obj_type
                         ? js::object_get_array(result->get_obj(), "cnware")
                         : nullptr;
    return h ? *h : Array();
  }

  // The parameters of the job's alerts of this level and code, in order.
  static std::vector<std::string> alerts(const Object& status, int level, int code) {
    std::vector<std::string> found;
    for (const Value& a : status.at("alerts").get_array()) {
      const Object& o = a.get_obj();
      if (o.at("level").get_int() == level && o.at("code").get_int() == code)
        found.push_back(js::write(o.at("params")));
    }
    return found;
  }

  // The backup sets of a machine (by name) in the catalog.
  static Array sets_of(const std::string& vm) {
    Object sets = call("catalog.sets", Value(Object{{"platform", "lab"}, {"vm", vm}}));
    EXPECT_TRUE(sets.count("sets")) << js::write(Value(sets));
    return sets.count("sets") ? sets.at("sets").get_array() : Array();
  }

  static Object sim(const std::string& method, const std::string& path,
                    const Value& body = Value()) {
    sim_test::Reply r = world->admin->send(method, path, body);
    EXPECT_EQ(200, r.status) << method << " " << path << ": " << r.body;
    return r.status == 200 ? r.obj() : Object();
  }

  // Disks attached to the agent machine by the API, by volume id.
  static std::set<std::string> attached_to_agent() {
    std::set<std::string> vols;
    Object state = sim("GET", "/sim/state");
    for (const Value& m : state["machines"].get_array())
      if (m.get_obj().at("id").get_str() == "vm-agent-0001")
        for (const Value& d : m.get_obj().at("disks").get_array())
          if (const Value* a = js::object_get_value(d.get_obj(), "attached"))
            if (a->get_bool()) vols.insert(d.get_obj().at("volId").get_str());
    return vols;
  }

  // What a backup must not leave in the simulator: volumes attached to the
  // agent machine, snapshot volumes (".B." names: the data of custom
  // snapshots, whose records a backup leaves), loop devices over the
  // simulator's volume files, and internal snapshots of the machines named
  // (machines on Ceph keep one for incremental backups).
  static std::vector<std::string> leftovers(const std::set<std::string>& machines = {}) {
    std::vector<std::string> found;
    Object state = sim("GET", "/sim/state");
    for (const std::string& v : attached_to_agent()) found.push_back("attached volume " + v);
    for (const Value& v : state["volumes"].get_array()) {
      const std::string& name = v.get_obj().at("name").get_str();
      if (name.rfind(".B.", 0) == 0) found.push_back("snapshot volume " + name);
    }
    if (const Object* snaps = js::object_get_object(state, "snapshots"))
      for (const auto& kv : *snaps)
        if (machines.count(kv.first) && !kv.second.get_array().empty())
          found.push_back("snapshot of " + kv.first);
    test_support::Command_Result loops = test_support::run_command({"losetup", "-a"});
    std::string dir = world->sim->state_dir();
    for (size_t at = 0, next; at < loops.output.size(); at = next + 1) {
      next = loops.output.find('\n', at);
      if (next == std::string::npos) next = loops.output.size();
      std::string line = loops.output.substr(at, next - at);
      if (line.find(dir) != std::string::npos) found.push_back("loop device " + line);
    }
    return found;
  }

  // The servants of an agent now: children of its servant starters, or its
  // own children running the servant program when they start directly.
  static std::vector<pid_t> servant_pids(pid_t agent) {
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, command line)
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = test_support::read_file(e.path().string() + "/stat");
      std::string cmd = test_support::read_file(e.path().string() + "/cmdline");
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos || cmd.find(CORVANTA_SERVANT_BIN) == std::string::npos)
        continue;
      pid_t parent = std::atoi(stat.c_str() + paren + 4);  // ") S PPID"
      procs[std::atoi(name.c_str())] = {parent, cmd};
    }
    auto starter = [&](pid_t p) {
      auto it = procs.find(p);
      return it != procs.end() && it->second.first == agent &&
             it->second.second.find("--starter") != std::string::npos;
    };
    std::vector<pid_t> servants;
    for (const auto& kv : procs)
      if (starter(kv.second.first) || (kv.second.first == agent && !starter(kv.first)))
        servants.push_back(kv.first);
    return servants;
  }

  static bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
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

// The agent machine named itself and through its host is left out; the
// result's history, totals and alerts agree with the sets in the catalog.
TEST_F(AgentBackup, TheAgentMachineIsNeverBackedUpAndTheResultMatchesTheSets) {
  Array entries{
      Object{{"id", "vm-agent-0001"}, {"name", "corvanta-agent"}, {"type", "VirtualMachine"}},
      Object{{"id", "host-1"}, {"name", "cnode-1"}, {"type", "HostSystem"}}};
  Object s = run_job("agent-host", entries, options());
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  EXPECT_EQ((std::set<std::string>{"web-01", "Corvanta-restore-tmp-1"}), history_names(s, true))
      << js::write(Value(s));
  EXPECT_TRUE(history_names(s, false).empty()) << js::write(Value(s));
  EXPECT_TRUE(sets_of("corvanta-agent").empty());

  uint64_t size = 0, set_size = 0, stored = 0;
  for (const Value& v : history(s)) {
    const Object& h = v.get_obj();
    const std::string& name = h.at("name").get_str();
    Object set;
    for (const Value& c : sets_of(name))
      if (c.get_obj().at("uuid") == h.at("set_uuid")) set = c.get_obj();
    ASSERT_FALSE(set.empty()) << name << ": no set " << js::write(h.at("set_uuid"));
    EXPECT_EQ(set.at("source_size").get_uint64(), h.at("size").get_uint64()) << name;
    EXPECT_EQ(set.at("size").get_uint64(), h.at("set_size").get_uint64()) << name;
    EXPECT_EQ(set.at("stored_size").get_uint64(), h.at("storaged_size").get_uint64()) << name;
    EXPECT_EQ("host-1", h.at("host_id").get_str()) << name;
    EXPECT_EQ("cnode-1", h.at("host").get_str()) << name;
    size += h.at("size").get_uint64();
    set_size += h.at("set_size").get_uint64();
    stored += h.at("storaged_size").get_uint64();
  }
  EXPECT_EQ((48u + 4u) << 20, size) << "the disks' capacities";
  EXPECT_EQ(size, s.at("size").get_uint64());
  EXPECT_EQ(set_size, s.at("set_size").get_uint64());
  EXPECT_EQ(stored, s.at("set_storage_size").get_uint64());
  EXPECT_GT(set_size, 0u);

  // One "backed up" alert per machine, and no error.
  std::vector<std::string> done = alerts(s, 3, 16);
  EXPECT_EQ((std::multiset<std::string>{R"(["Corvanta-restore-tmp-1"])", R"(["web-01"])"}),
            std::multiset<std::string>(done.begin(), done.end()));
  for (const Value& a : s.at("alerts").get_array())
    EXPECT_NE(7, a.get_obj().at("level").get_int()) << js::write(a);
  EXPECT_TRUE(leftovers().empty());
}

// An agent machine whose disk slots are all taken (20 virtio disks, the
// default slot count) cannot attach a volume: each machine with disks
// outside distributed pools is skipped with its alert [name, weight, 0],
// and a machine on Ceph alone is still backed up.
TEST_F(AgentBackup, NoFreeMountSlotSkipsMountedMachinesWithTheirAlert) {
  test_support::Temp_Root root("agent-backup-full");
  for (char c = 'a'; c < 'a' + 20; ++c)
    ASSERT_TRUE(root.mkdir(std::string("sys/block/vd") + c + "/device"));
  std::unique_ptr<Agent_Process> agent;
  std::string platform, error;
  ASSERT_TRUE(start_agent(root, agent, platform, error)) << error;

  Array entries{Object{{"id", "vm-web-01"}, {"name", "web-01"}, {"type", "VirtualMachine"}},
                Object{{"id", "vm-legacy-01"}, {"name", "legacy-01"}, {"type", "VirtualMachine"}}};
  if (world->cluster->ready)
    entries.push_back(
        Object{{"id", "vm-ceph-01"}, {"name", "ceph-app-01"}, {"type", "VirtualMachine"}});
  Object s = wait_job(start_job("no-slots", entries, options(), 1, Object(), agent.get(), platform),
                      agent.get());
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  std::vector<std::string> skipped = alerts(s, 7, 19);
  EXPECT_EQ((std::vector<std::string>{R"(["legacy-01",1,0])", R"(["web-01",2,0])"}), skipped)
      << js::write(Value(s));
  EXPECT_EQ(world->cluster->ready ? std::set<std::string>{"ceph-app-01"} : std::set<std::string>{},
            history_names(s, true))
      << js::write(Value(s));
  EXPECT_TRUE(history_names(s, false).empty()) << js::write(Value(s));
}

// The simulator's own record of concurrency: machines holding a snapshot
// at once (overall and per host) and disks attached to the agent machine at
// once never pass the job's limits, and reach them. Host 2 runs two
// machines (corvanta-lowercase, db-01 with two mounted disks), host 4 one;
// in id order the two of host 2 come first, so only the per-host limit keeps
// them apart. Every CNware task a servant waits for takes at least the
// client's one-second poll, so machines that run together overlap.
TEST_F(AgentBackup, ParallelVmsAndThePerHostLimitHoldInTheSimulatorsRecord) {
  Array entries{Object{{"id", "host-2"}, {"name", "cnode-2"}, {"type", "HostSystem"}},
                Object{{"id", "vm-legacy-01"}, {"name", "legacy-01"}, {"type", "VirtualMachine"}}};
  struct Case {
    int parallel_vms, per_host;
    uint64_t machines, host_2, attached;  // peaks expected
  } cases[] = {
      {1, 2, 1, 1, 2},  // one machine at a time: db-01's two disks at most
      {2, 1, 2, 1, 3},  // corvanta-lowercase or db-01 beside legacy-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("parallel_vms " + std::to_string(c.parallel_vms) + ", per host " +
                 std::to_string(c.per_host));
    Object base = sim("DELETE", "/sim/stats");
    auto now = [&](const char* key, const std::string& id) -> uint64_t {
      const Object* all = js::object_get_object(base, key);
      const Object* g = all ? js::object_get_object(*all, id) : nullptr;
      return g ? g->at("now").get_uint64() : 0;
    };
    uint64_t machines_before = base["snapshotMachinesAll"].get_obj().at("now").get_uint64();
    uint64_t host_2_before = now("snapshotMachines", "host-2");
    Object s = run_job(
        "limits-" + std::to_string(c.parallel_vms), entries,
        options(Object{{"parallel_vms", c.parallel_vms}, {"parallel_vms_per_host", c.per_host}}));
    EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
    EXPECT_EQ((std::set<std::string>{"corvanta-lowercase", "db-01", "legacy-01"}),
              history_names(s, true));

    Object stats = sim("GET", "/sim/stats");
    auto peak = [&](const char* key, const std::string& id) -> uint64_t {
      const Object* g = js::object_get_object(stats[key].get_obj(), id);
      return g ? g->at("peak").get_uint64() : 0;
    };
    EXPECT_EQ(c.machines,
              stats["snapshotMachinesAll"].get_obj().at("peak").get_uint64() - machines_before)
        << js::write(Value(stats));
    EXPECT_EQ(c.host_2, peak("snapshotMachines", "host-2") - host_2_before)
        << js::write(Value(stats));
    EXPECT_EQ(1u, peak("snapshotMachines", "host-4")) << js::write(Value(stats));
    if (c.parallel_vms == 1)
      EXPECT_EQ(c.attached, peak("attachedDisks", "vm-agent-0001")) << js::write(Value(stats));
    else
      EXPECT_LE(peak("attachedDisks", "vm-agent-0001"), c.attached) << js::write(Value(stats));
  }
  std::vector<std::string> left = leftovers({"vm-corvanta-lower", "vm-db-01", "vm-legacy-01"});
  EXPECT_TRUE(left.empty()) << left.front();
}

// A servant killed while its volumes are attached to the agent machine
// gives no result; the machine is tried again (the job allows one retry),
// the new try detaches and deletes what the killed one left, and the
// machine ends backed up once.
TEST_F(AgentBackup, AServantKilledMidRunIsRetriedAndLeavesNothingAttached) {
  size_t sets_before = sets_of("web-01").size();
  std::string id = start_job(
      "killed", Array{Object{{"id", "vm-web-01"}, {"name", "web-01"}, {"type", "VirtualMachine"}}},
      options(), 1, Object{{"retry_count", 1}, {"retry_interval", 1}});
  std::vector<pid_t> servants;
  ASSERT_TRUE(wait_for(
      [&] {
        if (attached_to_agent().empty()) return false;
        servants = servant_pids(world->agent->pid());
        return servants.size() == 1;
      },
      std::chrono::seconds(60)))
      << "no servant with an attached volume";
  ASSERT_EQ(0, kill(servants[0], SIGKILL));

  Object s = wait_job(id);
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  ASSERT_EQ(1u, history(s).size()) << "the killed try leaves no history of its own\n"
                                   << js::write(Value(s));
  EXPECT_EQ(std::set<std::string>{"web-01"}, history_names(s, true));
  EXPECT_EQ(sets_before + 1, sets_of("web-01").size());
  EXPECT_NE(std::string::npos, world->agent->log().find("ended without a result"))
      << "the retry was for the killed servant";
  std::vector<std::string> left = leftovers();
  EXPECT_TRUE(left.empty()) << left.front();
}

// Without retries a killed servant fails its machine, which the history
// shows with the reason; the next backup of the machine clears what the
// killed one left.
TEST_F(AgentBackup, AServantKilledWithoutRetriesLeftFailsItsMachineInTheHistory) {
  Array tmp{Object{
      {"id", "vm-corvanta-tmp"}, {"name", "Corvanta-restore-tmp-1"}, {"type", "VirtualMachine"}}};
  std::string id = start_job("killed-once", tmp, options());
  std::vector<pid_t> servants;
  ASSERT_TRUE(wait_for(
      [&] {
        if (attached_to_agent().empty()) return false;
        servants = servant_pids(world->agent->pid());
        return servants.size() == 1;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(0, kill(servants[0], SIGKILL));
  Object s = wait_job(id);
  EXPECT_EQ("ERROR", s["state_name"].get_str()) << js::write(Value(s));
  Array h = history(s);
  ASSERT_EQ(1u, h.size()) << js::write(Value(s));
  const Object& o = h[0].get_obj();
  EXPECT_EQ("Corvanta-restore-tmp-1", o.at("name").get_str());
  EXPECT_EQ("vm-corvanta-tmp", o.at("vm_id").get_str());
  EXPECT_EQ("host-1", o.at("host_id").get_str());
  EXPECT_FALSE(o.at("succeed").get_bool());
  EXPECT_NE(std::string::npos, o.at("error").get_str().find("killed by signal 9"))
      << js::write(Value(o));

  s = run_job("after-kill", tmp, options());
  EXPECT_EQ("COMPLETED", s["state_name"].get_str()) << js::write(Value(s));
  std::vector<std::string> left = leftovers();
  EXPECT_TRUE(left.empty()) << left.front();
}

// A job cancelled while volumes are attached to the agent machine ends
// CANCELED and leaves no snapshot, snapshot volume, attached volume or loop
// device, and no set but those of machines that had finished.
TEST_F(AgentBackup, ACancelLeavesNoSnapshotVolumeLoopDeviceOrPartialSet) {
  std::vector<std::string> names = {"corvanta-lowercase", "db-01", "legacy-01"};
  std::map<std::string, size_t> before;
  for (const std::string& n : names) before[n] = sets_of(n).size();
  std::string id = start_job(
      "cancelled",
      Array{Object{{"id", "vm-corvanta-lower"},
                   {"name", "corvanta-lowercase"},
                   {"type", "VirtualMachine"}},
            Object{{"id", "vm-db-01"}, {"name", "db-01"}, {"type", "VirtualMachine"}},
            Object{{"id", "vm-legacy-01"}, {"name", "legacy-01"}, {"type", "VirtualMachine"}}},
      options());
  ASSERT_TRUE(wait_for([] { return !attached_to_agent().empty(); }, std::chrono::seconds(60)));
  Object c = call("job.cancel", Value(Object{{"id", id}}));
  ASSERT_FALSE(c.count("error")) << js::write(Value(c));

  Object s = wait_job(id);
  EXPECT_EQ("CANCELED", s["state_name"].get_str()) << js::write(Value(s));
  std::set<std::string> finished = history_names(s, true);
  EXPECT_LT(finished.size(), names.size()) << js::write(Value(s));
  for (const std::string& n : names)
    EXPECT_EQ(before[n] + finished.count(n), sets_of(n).size()) << n;
  std::vector<std::string> left = leftovers({"vm-corvanta-lower", "vm-db-01", "vm-legacy-01"});
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace

// job_bench: one backup job of many small machines through the whole road:
// corvanta-agent as the agent machine, the job, one corvanta-servant per
// machine, cnware-sim with its task delays (volumes attached to the agent
// machine as loop devices) and corvanta-backupd over HTTP.
//
//   job_bench [--machines N] [--scale-machines N] [--parallel-vms N]
//             [--task-delay-ms D] [--mib N] [--json]
//
// The simulator's fixture is the default one with its machines replaced by
// N generated ones, spread over the four hosts, each with one disk of
// --mib MiB full of data in the host's pool (local, local, NFS, file
// system). Measured, in this order:
// - the fixed cost of a job (a job whose only machine is excluded: log in,
//   resolve, no servant), T0;
// - one machine with the task delay at 0: its time over T0 is the machine's
//   own cost (servant, CNware calls, data, catalog), T1; the number of
//   CNware tasks it waited for, n;
// - the job of all N machines with --parallel-vms, and the first
//   --scale-machines of them with parallel_vms 1, 2, 4 and 8.
// The ideal of a job of M machines with P at once is
//   T0 + ceil(M / P) x (n x D + T1),
// machines taking turns in rounds of P, each waiting for its n tasks of D
// and then for what one machine costs alone. Goal: at most 1.2 x the ideal.
// Attaching and detaching a volume on the agent machine run one at a time
// on the host (a host-wide lock held over the CNware task), so no job can
// beat T0 + M x a x D either, a being the machine's attach and detach
// tasks; the table shows that bound too.
#include "json/read_write.h"
#include "tests/integration/apps/agent/agent_machine.h"
#include "tests/integration/apps/backupd/backupd_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace js = json_spirit;
using Clock = std::chrono::steady_clock;
using js::Array;
using js::Object;
using js::Value;

int usage() {
  fprintf(stderr,
          "usage: job_bench [--machines N] [--scale-machines N] [--parallel-vms N]\n"
          "                 [--task-delay-ms D] [--mib N] [--json]\n");
  return 2;
}

const char* HOSTS[][2] = {
    {"host-1", "sp-local-1"}, {"host-2", "sp-local-2"}, {"host-3", "sp-nfs"}, {"host-4", "sp-fs"}};

std::string machine_name(unsigned i) {
  char name[32];
  snprintf(name, sizeof name, "bench-%03u", i);
  return name;
}

// The default fixture with its machines (but the agent machine), tags and
// business groups replaced by count generated machines.
bool write_fixture(const std::string& path, unsigned count, unsigned mib, std::string& error) {
  std::ifstream in(sim_test::default_fixture());
  std::stringstream text;
  text << in.rdbuf();
  Value v;
  if (!js::read(text.str(), v) || v.type() != js::obj_type)
    return error = "cannot read " + sim_test::default_fixture(), false;
  Object& f = v.get_obj();
  Array machines;
  for (const Value& m : f["machines"].get_array())
    if (m.get_obj().at("id") == f["agentMachine"]) machines.push_back(m);
  std::string size = std::to_string(mib) + "MiB";
  for (unsigned i = 1; i <= count; ++i) {
    std::string name = machine_name(i);
    const char* const* host = HOSTS[(i - 1) % 4];
    machines.push_back(Object{{"id", "vm-" + name},
                              {"name", name},
                              {"hostId", host[0]},
                              {"status", i % 2 ? "RUNNING" : "CLOSED"},
                              {"osType", 1},
                              {"cpu", Object{{"sockets", 1}, {"cores", 1}}},
                              {"memory", Object{{"memory", 512}}},
                              {"disks", Array{Object{{"volumeId", "vol-" + name},
                                                     {"pool", host[1]},
                                                     {"name", name + "-sys.raw"},
                                                     {"format", "raw"},
                                                     {"size", size},
                                                     {"bus", "virtio"},
                                                     {"dev", "vda"},
                                                     {"bootOrder", 1},
                                                     {"data", Array{Array{0, size}}}}}}});
  }
  f["machines"] = machines;
  f["tags"] = Array();
  f["businessGroups"] = Array();
  std::ofstream out(path);
  out << js::write(v);
  out.close();
  return out ? true : (error = "cannot write " + path, false);
}

struct Bench {
  sim_test::Sim_Process* sim;
  sim_test::Client* admin;
  Agent_Process* agent;
  std::string platform, pool;
  unsigned runs = 0;

  Object call(const std::string& method, const Value& params) {
    Object r = agent->call(method, params);
    if (const Value* v = js::object_get_value(r, "result"))
      if (v->type() == js::obj_type) return v->get_obj();
    return r;
  }

  // The simulator's tasks so far, by id.
  Object sim_tasks() {
    sim_test::Reply r = admin->get("/sim/state");
    const Object* tasks = r.status == 200 ? js::object_get_object(r.obj(), "tasks") : nullptr;
    return tasks ? *tasks : Object();
  }

  void set_task_delay(int ms) { admin->send("POST", "/sim/config", Object{{"taskDelayMs", ms}}); }

  struct Result {
    double seconds = 0;
    size_t tasks = 0, succeeded = 0;
    size_t attaches = 0;  // attach and detach tasks (one at a time on a host)
    std::string state;
  };

  // Runs one full backup job of the machines first .. first + count - 1.
  Result run(unsigned first, unsigned count, unsigned parallel_vms, bool exclude_all = false) {
    Array entries;
    for (unsigned i = first; i < first + count; ++i)
      entries.push_back(Object{
          {"id", "vm-" + machine_name(i)}, {"name", machine_name(i)}, {"type", "VirtualMachine"}});
    Object options{{"channels", 2},
                   {"parallel_vms", parallel_vms},
                   {"parallel_vms_per_host", parallel_vms},
                   {"parallel_disks_per_vm", 1},
                   {"parallel_workers_per_disk", 2},
                   {"compression", "lz4"},
                   {"storage_reserved_percent", 0},
                   {"storage_reserved_bytes", 0},
                   {"reserve_snapshot", false}};
    if (exclude_all) options.set("exclusion", Array{"bench-*"});
    std::string name = "bench-job-" + std::to_string(++runs);
    Object def{{"name", name},
               {"type", 1},
               {"subtype", 1},
               {"host_id", platform},
               {"agent", "agent-0001"},
               {"retry_count", 0},
               {"retry_interval", 0},
               {"max_seconds_retry", 60},
               {"target", Object{{"id", pool}, {"name", "bench"}}},
               {"source", Object{{"id", "resource-" + name}, {"name", name}, {"entries", entries}}},
               {"options", options}};
    Result r;
    Object c = call("job.create", Value(def));
    if (!c.count("id")) {
      fprintf(stderr, "job_bench: job.create: %s\n", js::write(Value(c)).c_str());
      return r;
    }
    std::string id = c.at("id").get_str();
    Object before = sim_tasks();
    Clock::time_point t0 = Clock::now();
    call("job.run", Value(Object{{"id", id}}));
    Object s;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = call("job.status", Value(Object{{"id", id}}));
    } while (s.count("running") && s.at("running").get_bool());
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& kv : sim_tasks()) {
      if (before.count(kv.first)) continue;
      ++r.tasks;
      std::string task = kv.second.get_obj().at("name").get_str();
      if (task == "ADD_DOMAIN_DISK" || task == "UNMOUNT_DOMAIN_DISK") ++r.attaches;
    }
    r.state = s.count("state_name") ? s.at("state_name").get_str() : "?";
    if (const Value* res = js::object_get_value(s, "result"))
      if (const Array* h = js::object_get_array(res->get_obj(), "cnware"))
        for (const Value& v : *h)
          if (v.get_obj().at("succeed").get_bool()) ++r.succeeded;
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned machines = 50, scale = 8, parallel = 8, mib = 4;
  int delay = 900;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    long n = strtol(argv[++i], &end, 10);
    if (*end || n < 0 || n > 100000) return usage();
    if (a == "--machines" && n >= 1)
      machines = static_cast<unsigned>(n);
    else if (a == "--scale-machines")
      scale = static_cast<unsigned>(n);
    else if (a == "--parallel-vms" && n >= 1 && n <= 16)
      parallel = static_cast<unsigned>(n);
    else if (a == "--task-delay-ms")
      delay = static_cast<int>(n);
    else if (a == "--mib" && n >= 1)
      mib = static_cast<unsigned>(n);
    else
      return usage();
  }
  if (scale > machines) scale = machines;

  test_support::Temp_Root work("job-bench");
  std::string fixture = work.file("fixture.json"), error;
  if (!write_fixture(fixture, machines, mib, error)) {
    fprintf(stderr, "job_bench: %s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "Starting cnware-sim with %u machines of %u MiB, task delay %d ms ...\n",
          machines, mib, delay);
  sim_test::Sim_Process sim({"--fixture", fixture, "--task-delay-ms", std::to_string(delay)});
  sim_test::Client admin(sim);
  storage_test::Backupd_Process backupd;
  if (!backupd.start()) {
    fprintf(stderr, "job_bench: corvanta-backupd did not start\n");
    return 1;
  }
  corvanta::Pool_Info pool = backupd.create_pool("bench", false);
  test_support::Temp_Root root("job-bench-agent");
  Agent_Machine_Options o;
  o.backupd_url = backupd.base_url;
  o.backupd_key = backupd.key;
  o.sim_port = sim.port();
  o.key_cache = CORVANTA_BENCH_KEY_CACHE;
  o.servant_program = CORVANTA_SERVANT_BIN;
  std::unique_ptr<Agent_Process> agent;
  Bench b{&sim, &admin, nullptr, "", pool.uuid};
  if (pool.uuid.empty() || !start_agent_machine(root, o, agent, b.platform, error)) {
    fprintf(stderr, "job_bench: %s\n", pool.uuid.empty() ? "no storage pool" : error.c_str());
    return 1;
  }
  b.agent = agent.get();

  auto check = [&](const Bench::Result& r, unsigned count, const char* what) {
    if (r.state == "COMPLETED" && r.succeeded == count) return true;
    fprintf(stderr, "job_bench: %s ended %s with %zu of %u machines backed up (see %s)\n", what,
            r.state.c_str(), r.succeeded, count, root.path().c_str());
    root.keep();
    return false;
  };

  fprintf(stderr, "Measuring a job's fixed cost and one machine alone ...\n");
  Bench::Result empty = b.run(1, 1, 1, true);
  b.set_task_delay(0);
  Bench::Result one = b.run(1, 1, 1);
  b.set_task_delay(delay);
  if (!check(one, 1, "the one-machine job")) return 1;
  double t0 = empty.seconds, t1 = one.seconds - empty.seconds;
  size_t n = one.tasks, a = one.attaches;
  auto ideal = [&](unsigned count, unsigned p) {
    return t0 + (count + p - 1) / p * (n * delay / 1000.0 + t1);
  };
  auto serial = [&](unsigned count) { return t0 + count * a * delay / 1000.0; };

  struct Row {
    unsigned count, parallel;
    Bench::Result r;
  };
  std::vector<Row> rows;
  fprintf(stderr, "Backing up %u machines, parallel_vms %u ...\n", machines, parallel);
  rows.push_back({machines, parallel, b.run(1, machines, parallel)});
  if (!check(rows.back().r, machines, "the job")) return 1;
  if (scale > 0)
    for (unsigned p : {1u, 2u, 4u, 8u}) {
      fprintf(stderr, "Backing up %u machines, parallel_vms %u ...\n", scale, p);
      rows.push_back({scale, p, b.run(1, scale, p)});
      if (!check(rows.back().r, scale, "the job")) return 1;
    }

  if (json) {
    Array out;
    for (const Row& r : rows)
      out.push_back(Object{{"machines", r.count},
                           {"parallel_vms", r.parallel},
                           {"seconds", r.r.seconds},
                           {"ideal", ideal(r.count, r.parallel)},
                           {"attach_bound", serial(r.count)},
                           {"tasks", static_cast<uint64_t>(r.r.tasks)}});
    printf("%s\n", js::write(Value(Object{{"job_seconds", t0},
                                          {"machine_seconds", t1},
                                          {"tasks_per_machine", static_cast<uint64_t>(n)},
                                          {"attach_tasks_per_machine", static_cast<uint64_t>(a)},
                                          {"task_delay_ms", delay},
                                          {"runs", out}}))
                       .c_str());
    return 0;
  }
  printf(
      "job fixed cost T0 %.2f s; one machine alone T1 %.2f s (%u MiB); per machine %zu "
      "tasks of %d ms, %zu of them attach or detach\n\n",
      t0, t1, mib, n, delay, a);
  printf("| machines | parallel_vms | wall s | ideal s | x ideal | attach bound s | tasks |\n");
  printf("|---|---|---|---|---|---|---|\n");
  for (const Row& r : rows)
    printf("| %u | %u | %.1f | %.1f | %.2f | %.1f | %zu |\n", r.count, r.parallel, r.r.seconds,
           ideal(r.count, r.parallel), r.r.seconds / ideal(r.count, r.parallel), serial(r.count),
           r.r.tasks);
  double x = rows[0].r.seconds / ideal(rows[0].count, rows[0].parallel);
  printf("\ngoal: the %u-machine job at most 1.2 x the ideal: %s (%.2f x)\n", machines,
         x <= 1.2 ? "met" : "missed", x);
  return 0;
}

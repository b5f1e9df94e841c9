// What the servant benchmarks share: one corvanta-servant request run to its
// end in the world of the servant tests (backup_world.h) with its peak RSS,
// CPU time and data phase measured from outside, the reference commands
// timed, page caches dropped, sizes parsed. Header only; single-threaded.
#pragma once

#include "tests/integration/module/servant_backup/backup_world.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_support {

namespace js = json_spirit;
using Clock = std::chrono::steady_clock;
constexpr uint64_t MiB = 1ull << 20;

// Unless shared, starts a bluestore Ceph cluster of its own of gib GiB into
// own (a disk of gigabytes with its snapshots does not fit a small shared
// test cluster); the world finds it through CORVANTA_CEPH_CONF. False after
// saying why.
inline bool start_own_cluster(bool shared, uint64_t gib, corvanta::Test_Cluster& own) {
  if (shared) return true;
  std::printf("starting a Ceph cluster...\n");
  std::fflush(stdout);
  own = corvanta::Test_Cluster::start({"--store", "bluestore", "--size", std::to_string(gib)});
  if (!own.ready) {
    std::fprintf(stderr, "no Ceph cluster: %s\n", own.skip_reason.c_str());
    return false;
  }
  setenv("CORVANTA_CEPH_CONF", (own.dir + "/client.json").c_str(), 1);
  return true;
}

// Starts the world on fixture (disks of disk_size) with Ceph and a direct
// file:// pool "bench". False after saying why.
inline bool start_bench_world(backup_test::World& world, const std::string& fixture,
                              uint64_t disk_size) {
  if (fixture.empty()) {
    std::fprintf(stderr, "cannot write the fixture\n");
    return false;
  }
  world.sim_args = {"--fixture", fixture};
  std::printf("starting the world (fills %llu MiB per disk)...\n",
              (unsigned long long)(disk_size / MiB));
  std::fflush(stdout);
  world.start();
  if (!world.start_error.empty()) {
    std::fprintf(stderr, "the world did not start: %s\n", world.start_error.c_str());
    return false;
  }
  if (!world.ceph()) {
    std::fprintf(stderr, "no Ceph cluster: %s\n", world.cluster->skip_reason.c_str());
    return false;
  }
  world.pool = world.backupd.create_pool("bench", true);
  if (world.pool.url.compare(0, 7, "file://") != 0) {
    std::fprintf(stderr, "the direct pool has no file:// url: '%s'\n", world.pool.url.c_str());
    return false;
  }
  return true;
}

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// "256MiB", "256M", "256" (MiB), "4GiB", "4G": a multiple of 4 MiB.
inline bool parse_size(const std::string& text, uint64_t& out) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  std::string unit = end ? end : "";
  if (unit == "" || unit == "M" || unit == "MiB")
    out = n * MiB;
  else if (unit == "G" || unit == "GiB")
    out = n << 30;
  else
    return false;
  return n > 0 && out % (4 * MiB) == 0;
}

// Drops the page cache (needs root) so that every side reads cold.
inline bool drop_caches(bool drop) {
  if (!drop) return true;
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

// The 1-minute load average, as the figures are noted with it.
inline double load_average() {
  std::ifstream f("/proc/loadavg");
  double load = 0;
  f >> load;
  return load;
}

// CPU seconds of the whole machine so far, all cores: busy (user, nice,
// system, interrupts) and stolen by the hypervisor.
struct Machine_Cpu {
  double busy = 0, steal = 0;
};
inline Machine_Cpu machine_cpu() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  return {double(user + nice + system + irq + softirq) / tick, double(steal) / tick};
}
// The share of the machine's cores busy between two readings seconds apart.
inline double busy_share(const Machine_Cpu& from, const Machine_Cpu& to, double seconds) {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return seconds > 0 && cores > 0 ? (to.busy - from.busy) / (seconds * double(cores)) : 0;
}

// Waits until the machine is quiet (under 10 % of its cores busy over a
// second, at most 30 s), so that a timed run does not share the disk and the
// cores with what the last one left behind (the OSD trims a removed
// snapshot's or image's objects after the command that removed it ended).
inline void settle() {
  for (int i = 0; i < 30; ++i) {
    Machine_Cpu from = machine_cpu();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (busy_share(from, machine_cpu(), 1.0) < 0.10) return;
  }
}

// Before every timed run: the page cache dropped (when drop) so that every
// side reads cold, then the machine left to settle.
inline void prepare_run(bool drop) {
  drop_caches(drop);
  settle();
}

// Runs a command to its end: its wall seconds, or -1 when it failed; busy,
// when given, gets the share of the machine's cores busy meanwhile.
inline double timed(const std::vector<std::string>& args, double* busy = nullptr) {
  test_support::Process_Options o;
  o.args = args;
  o.err_to_out = true;
  Machine_Cpu cpu0 = machine_cpu();
  auto t = Clock::now();
  auto r = test_support::run_command(o, std::chrono::hours(1));
  double s = seconds_since(t);
  if (busy) *busy = busy_share(cpu0, machine_cpu(), s);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "failed (%d): %s\n%s\n", r.exit_code, args[0].c_str(), r.output.c_str());
    return -1;
  }
  return s;
}

inline uint64_t vm_hwm_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// User + system CPU seconds of a process and its threads so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return double(utime + stime) / ::sysconf(_SC_CLK_TCK);
}

struct Servant_Run {
  bool ok = false;
  double seconds = 0;       // the process, start to exit
  double data_seconds = 0;  // from a begin line of the log to the end line
  uint64_t hwm_kib = 0;
  double cpu_seconds = 0;   // user + system, as last seen before the exit
  double machine_busy = 0;  // share of the machine's cores busy in the data phase
  js::Object result;
};

// Runs one request through corvanta-servant logging as name, polling its
// peak RSS and its log every 20 ms: the data phase runs from the first log
// line holding one of begin to the first one holding end (after begin).
inline Servant_Run run_servant(const backup_test::World& world, const std::string& request,
                               const std::string& name, const std::vector<std::string>& begin,
                               const std::string& end) {
  Servant_Run run;
  test_support::Process proc;
  const size_t log_from = world.log(name).size();
  Clock::time_point data_begin{}, data_end{};
  Machine_Cpu cpu_begin, cpu_end;
  size_t begin_at = std::string::npos;
  auto look = [&] {
    std::string log = world.log(name);
    if (begin_at == std::string::npos) {
      for (const std::string& b : begin) begin_at = std::min(begin_at, log.find(b, log_from));
      if (begin_at != std::string::npos) {
        data_begin = Clock::now();
        cpu_begin = machine_cpu();
      }
    }
    if (begin_at != std::string::npos && data_end == Clock::time_point() &&
        log.find(end, begin_at) != std::string::npos) {
      data_end = Clock::now();
      cpu_end = machine_cpu();
    }
  };
  auto t = Clock::now();
  if (!proc.start(world.servant(request, name))) {
    std::fprintf(stderr, "corvanta-servant: %s\n", proc.error().c_str());
    return run;
  }
  while (proc.running()) {
    run.hwm_kib = std::max(run.hwm_kib, vm_hwm_kib(proc.pid()));
    run.cpu_seconds = std::max(run.cpu_seconds, cpu_seconds(proc.pid()));
    if (data_end == Clock::time_point()) look();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.seconds = seconds_since(t);
  // The last line and the exit may fall between two polls.
  if (data_end == Clock::time_point()) look();
  if (data_begin != Clock::time_point() && data_end != Clock::time_point()) {
    run.data_seconds = std::chrono::duration<double>(data_end - data_begin).count();
    run.machine_busy = busy_share(cpu_begin, cpu_end, run.data_seconds);
  }
  js::Value v;
  const js::Object* result = nullptr;
  if (proc.exit_status() == 0 && js::read(proc.output(), v) && v.type() == js::obj_type)
    result = js::object_get_object(v.get_obj(), "result");
  if (result) run.result = *result;
  int code = -1;
  if (result) js::object_get(*result, "code", code);
  run.ok = code == 0;
  if (!run.ok)
    std::fprintf(stderr, "%s failed: %s\n%s\n", name.c_str(), proc.output().c_str(),
                 world.log(name).c_str());
  return run;
}

}  // namespace bench_support

// Machine backups through corvanta-servant against the plain tools that copy
// the same bytes, in one run:
//   1. full backup of a disk on a local pool (its snapshot volume attached to
//      the agent machine as a loop device) to a file:// pool, against
//      dd bs=8M conv=fsync of the volume file onto the pool's file system;
//   2. full backup of an RBD disk, against rbd export of the same snapshot
//      to a file on the pool's file system, then fsync;
//   3. incremental backup after 1 % of the disk's 4 KiB blocks changed
//      (random places), against rbd export-diff between the same two
//      snapshots, then fsync.
// The world is the one of the servant backup tests (backup_world.h): a
// cnware-sim with the disks of bench/support/bench_disks.h (two machines of
// one disk each, full of pseudo-random, incompressible data), a
// corvanta-backupd with a direct (file://) pool, the test Ceph cluster.
// Page caches are dropped before every timed run. The servant's peak RSS
// (VmHWM, polled) is checked against workers x read buffer + 64 MiB.
#include "bench/support/bench_disks.h"
#include "bench/support/servant_run.h"
#include "tests/integration/module/servant_backup/backup_world.h"

#include "host/ceph/ceph_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace js = json_spirit;
using namespace bench_support;

namespace {

constexpr uint64_t BLOCK = 4096;

struct Options {
  uint64_t size = 4ull << 30;
  bool lz4 = false;
  bool drop = true;
  std::string logs;  // where each run's servant log is copied; "" for none
  bool shared_cluster = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: backup_bench [--size N[MiB|GiB]] [--lz4] [--no-drop-caches]\n"
               "                    [--logs DIR]\n"
               "                    [--shared-cluster]\n"
               "  --size            each disk's size, a multiple of 4 MiB (default 4GiB)\n"
               "  --lz4             also a full backup of each disk with lz4\n"
               "  --no-drop-caches  keep the page caches between runs\n"
               "  --logs DIR        keep each run's servant log in DIR\n"
               "  --shared-cluster  use the Ceph cluster of CORVANTA_CEPH_CONF instead of\n"
               "                    starting one of its own (bluestore, sized for the disk)\n");
}

// One backup through corvanta-servant. Its data phase runs from the first
// log line of reading the disk (listing changed blocks, or starting the
// chunk workers) to the line that says all chunks are stored.
Servant_Run run_backup(backup_test::World& world, const cnware::Backup_Params& p,
                       const std::string& vm) {
  corvanta::Job_Activity_Handle act;
  world.prepare_job(p.def_id, {vm}, act);
  return run_servant(world, world.request(p, vm), "backup-" + vm,
                     {"Getting changed blocks", "Activating "}, "backup completed, chunks");
}

struct Row {
  std::string name;
  double seconds = 0;
  double data_seconds = 0;  // backups: the data phase alone
  uint64_t bytes = 0;       // bytes read from the source
  double ref_seconds = 0;
  double hwm_mib = 0;
  std::string goal;  // "" = no goal
  bool met = true;
};

// Speeds against the reference are its time over ours: > 1 is faster.
void print_rows(const std::vector<Row>& rows, uint64_t rss_goal_mib) {
  std::printf("\n%-44s %8s %8s %7s | %8s %8s %7s | %11s  %s\n", "run", "seconds", "MiB/s", "x ref",
              "data s", "MiB/s", "x ref", "peak RSS", "goal (on the data phase)");
  for (const Row& r : rows) {
    auto mibs = [&](double sec) { return sec > 0 ? r.bytes / double(MiB) / sec : 0.0; };
    auto ratio = [&](double sec) {
      char b[32] = "";
      if (r.ref_seconds > 0 && sec > 0) std::snprintf(b, sizeof b, "%.2f", r.ref_seconds / sec);
      return std::string(b);
    };
    char data[64] = "";
    if (r.data_seconds > 0)
      std::snprintf(data, sizeof data, "%8.2f %8.0f %7s", r.data_seconds, mibs(r.data_seconds),
                    ratio(r.data_seconds).c_str());
    char rss[32] = "";
    if (r.hwm_mib > 0)
      std::snprintf(rss, sizeof rss, "%.0f MiB%s", r.hwm_mib,
                    r.hwm_mib <= rss_goal_mib ? "" : " (!)");
    std::printf("%-44s %8.2f %8.0f %7s | %26s | %11s  %s%s\n", r.name.c_str(), r.seconds,
                mibs(r.seconds), ratio(r.seconds).c_str(), data, rss, r.goal.c_str(),
                r.goal.empty() ? "" : (r.met ? " met" : " MISSED"));
  }
  std::printf("peak RSS goal: workers x read buffer + 64 MiB = %llu MiB\n",
              static_cast<unsigned long long>(rss_goal_mib));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      if (!parse_size(argv[++i], opt.size)) {
        std::fprintf(stderr, "--size: a multiple of 4 MiB, e.g. 256MiB or 4GiB\n");
        return 2;
      }
    } else if (a == "--lz4") {
      opt.lz4 = true;
    } else if (a == "--shared-cluster") {
      opt.shared_cluster = true;
    } else if (a == "--logs" && i + 1 < argc) {
      opt.logs = argv[++i];
    } else if (a == "--no-drop-caches") {
      opt.drop = false;
    } else {
      usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (opt.drop && ::geteuid() != 0) {
    std::fprintf(stderr, "dropping caches needs root; run as root or with --no-drop-caches\n");
    return 2;
  }

  // A cluster of its own unless told otherwise: a disk of gigabytes with
  // its snapshots does not fit a small shared test cluster. The world
  // finds it through CORVANTA_CEPH_CONF.
  corvanta::Test_Cluster own;
  if (!start_own_cluster(opt.shared_cluster, opt.size * 3 / (1ull << 30) + 2, own)) return 1;
  backup_test::World world;
  auto t0 = Clock::now();
  if (!start_bench_world(world, make_fixture(world.root.file("bench-fixture.json"), opt.size),
                         opt.size))
    return 1;
  const std::string pool_dir = world.backupd.pool_dir(world.pool.uuid);
  const std::string local_file =
      world.sim->state_dir() + "/volumes/" + LOCAL_POOL + "/" + LOCAL_NAME;
  const std::string conf = world.cluster->conf;
  const std::string image = world.cluster->pool + "/" + RBD_NAME;
  const std::vector<std::string> rbd = {"rbd", "-c", conf, "--id", world.cluster->user};
  if (!fill_disks(world, local_file, image, opt.size)) return 1;
  std::printf("started and filled in %.1f s\n", seconds_since(t0));

  cnware::Backup_Params base =
      world.params("bench", corvanta::JOB_DEFINITION_SUBTYPE_FULL, corvanta::COMPR_NONE);
  const uint64_t rss_goal_mib =
      std::max<uint64_t>(base.parallel_disks_per_vm, base.parallel_workers_per_disk) *
          base.read_buffer_size / MiB +
      64;
  std::vector<Row> rows;
  bool all_ok = true;
  auto backup_row = [&](const std::string& name, const std::string& vm, int type, int compr,
                        const std::string& def, Row& row) {
    cnware::Backup_Params p = world.params(def, type, compr);
    prepare_run(opt.drop);
    Servant_Run r = run_backup(world, p, vm);
    if (!opt.logs.empty()) {
      std::ofstream(opt.logs + "/" + def + ".log", std::ios::app) << world.servant_log(vm);
      std::ofstream(
          world.root.file("var/opt/nexaris/corvanta/agent/log/servant/backup-" + vm + ".log"),
          std::ios::trunc);
    }
    row.name = name;
    row.seconds = r.seconds;
    row.data_seconds = r.data_seconds;
    row.hwm_mib = r.hwm_kib / 1024.0;
    uint64_t set_size = 0;
    js::object_get(r.result, "set_size", set_size);
    row.bytes = type == corvanta::JOB_DEFINITION_SUBTYPE_FULL ? opt.size : set_size;
    if (!r.ok) all_ok = false;
    std::printf("%s: %.2f s (data phase %.2f s), CPU %.2f s, set %llu bytes, peak RSS %.0f MiB\n",
                name.c_str(), r.seconds, r.data_seconds, r.cpu_seconds,
                static_cast<unsigned long long>(set_size), row.hwm_mib);
    std::fflush(stdout);
    return r.ok;
  };
  auto ref_row = [&](const std::string& name, const std::vector<std::string>& cmd,
                     const std::string& out, uint64_t bytes, Row& row) {
    ::unlink(out.c_str());
    prepare_run(opt.drop);
    double s = timed(cmd);
    double f = s >= 0 ? timed({"sync", out}) : -1;
    row.name = name;
    row.seconds = s >= 0 && f >= 0 ? s + f : 0;
    row.bytes = bytes;
    if (row.seconds <= 0) all_ok = false;
    std::printf("%s: %.2f s (fsync %.2f s)\n", name.c_str(), row.seconds, f);
    std::fflush(stdout);
    ::unlink(out.c_str());
    return row.seconds > 0;
  };

  // 1. Local disk, full, against dd.
  Row local, dd;
  backup_row("full backup, local disk (loop device), none", LOCAL_VM,
             corvanta::JOB_DEFINITION_SUBTYPE_FULL, corvanta::COMPR_NONE, "bench-local-full",
             local);
  ref_row("dd bs=8M conv=fsync of the volume file",
          {"dd", "if=" + local_file, "of=" + pool_dir + "/dd.img", "bs=8M", "conv=fsync"},
          pool_dir + "/dd.img", opt.size, dd);
  local.ref_seconds = dd.seconds;
  local.goal = ">= 0.9 x dd";
  local.met = local.data_seconds > 0 && dd.seconds / local.data_seconds >= 0.9;

  // 2. RBD disk, full, against rbd export of the snapshot it kept.
  Row rbd_full, rbd_export;
  backup_row("full backup, RBD disk, none", RBD_VM, corvanta::JOB_DEFINITION_SUBTYPE_FULL,
             corvanta::COMPR_NONE, "bench-rbd", rbd_full);
  std::string snap1;
  js::Array sets = world.sets(RBD_VM);
  if (!sets.empty()) js::object_get(sets.back().get_obj(), "snapshot_name", snap1);
  if (snap1.empty()) {
    std::fprintf(stderr, "the RBD full backup kept no snapshot\n");
    return 1;
  }
  std::vector<std::string> cmd = rbd;
  cmd.insert(cmd.end(), {"export", "--no-progress", image + "@" + snap1, pool_dir + "/export.img"});
  ref_row("rbd export + fsync", cmd, pool_dir + "/export.img", opt.size, rbd_export);
  rbd_full.ref_seconds = rbd_export.seconds;
  rbd_full.goal = ">= 1.0 x rbd export";
  rbd_full.met = rbd_full.data_seconds > 0 && rbd_export.seconds / rbd_full.data_seconds >= 1.0;

  // 3. 1 % of the 4 KiB blocks rewritten at random places, incremental.
  // The module deletes the older snapshot after an incremental: a snapshot
  // of our own marks the same base for rbd export-diff. The changes go
  // straight through librbd (the simulator's data endpoint fsyncs each).
  const uint64_t blocks = opt.size / BLOCK;
  const uint64_t changes = blocks / 100;
  {
    ceph::Ceph_Client client(world.cluster->user, world.cluster->options(), true);
    ceph::Ceph_Image img;
    bool ok = client.connected() && client.create_snapshot(image, "bench-base") &&
              client.open_image(image, img, false);
    std::mt19937_64 rng(42);
    std::set<uint64_t> picked;
    while (picked.size() < changes) picked.insert(rng() % blocks);
    std::string data(BLOCK, '\0');
    for (uint64_t b : picked) {
      for (size_t k = 0; k < BLOCK; k += 8) {
        uint64_t w = rng();
        std::memcpy(&data[k], &w, 8);
      }
      if (ok) ok = img.write(b * BLOCK, BLOCK, data.data(), 64) == static_cast<ssize_t>(BLOCK);
    }
    ok = ok && img.flush() == 0;
    img.close();
    if (!ok) {
      std::fprintf(stderr, "changing the RBD disk failed: %s\n", client.last_error().c_str());
      return 1;
    }
  }
  Row incr, export_diff;
  backup_row("incremental, RBD disk, 1 % blocks changed", RBD_VM,
             corvanta::JOB_DEFINITION_SUBTYPE_INCREMENTAL, corvanta::COMPR_NONE, "bench-rbd", incr);
  std::string snap2;
  sets = world.sets(RBD_VM);
  if (!sets.empty()) js::object_get(sets.back().get_obj(), "snapshot_name", snap2);
  cmd = rbd;
  cmd.insert(cmd.end(), {"export-diff", "--no-progress", "--from-snap", "bench-base",
                         image + "@" + snap2, pool_dir + "/diff.bin"});
  ref_row("rbd export-diff --from-snap + fsync", cmd, pool_dir + "/diff.bin", incr.bytes,
          export_diff);
  incr.ref_seconds = export_diff.seconds;
  incr.goal = ">= 0.83 (time <= 1.2 x export-diff)";
  incr.met = incr.data_seconds > 0 && incr.data_seconds <= 1.2 * export_diff.seconds;
  {
    ceph::Ceph_Client client(world.cluster->user, world.cluster->options(), true);
    client.remove_snapshot(image, "bench-base");
  }

  rows = {dd, local, rbd_export, rbd_full, export_diff, incr};
  if (opt.lz4) {
    Row l1, l2;
    backup_row("full backup, local disk, lz4", LOCAL_VM, corvanta::JOB_DEFINITION_SUBTYPE_FULL,
               corvanta::COMPR_LZ4, "bench-local-lz4", l1);
    backup_row("full backup, RBD disk, lz4", RBD_VM, corvanta::JOB_DEFINITION_SUBTYPE_FULL,
               corvanta::COMPR_LZ4, "bench-rbd-lz4", l2);
    rows.push_back(l1);
    rows.push_back(l2);
  }
  std::printf("\ndisk %llu MiB, %llu of %llu blocks changed, caches %s\n",
              (unsigned long long)(opt.size / MiB), (unsigned long long)changes,
              (unsigned long long)blocks, opt.drop ? "dropped before every run" : "kept");
  print_rows(rows, rss_goal_mib);
  return all_ok ? 0 : 1;
}

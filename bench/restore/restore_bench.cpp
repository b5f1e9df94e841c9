// Disk restores through corvanta-servant against the plain tools that write
// the same bytes, in one run:
//   1. a disk of a local pool restored into a new volume of that pool,
//      written through its loop device on the agent machine, against
//      dd bs=8M oflag=direct of the same bytes onto the loop device of a
//      new volume of the same pool;
//   2. an RBD disk restored into a new RBD image, against rbd import of the
//      same bytes into a new image; next to them, what the cluster takes at
//      most: rbd bench writing as many bytes into a new image with 16 writes
//      of 1 MiB in flight, reading nothing.
// Both disks hold the same pseudo-random (incompressible) bytes. Each round
// backs each disk up (full, uncompressed, into a direct file:// pool; timed
// too, for the comparison restore against backup) and restores that set to a
// stopped machine of the world (restore type "disks"), as a restore job hands
// it to a servant; the restore and its reference change places from round
// to round. Page caches are dropped before every timed run; the first round
// checks that every restored volume reads as the source disk.
#include "bench/support/bench_disks.h"
#include "bench/support/servant_run.h"
#include "tests/integration/module/servant_backup/backup_world.h"

#include "host/ceph/ceph_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace js = json_spirit;
using namespace bench_support;

namespace {

struct Options {
  uint64_t size = 4ull << 30;
  int rounds = 2;
  bool drop = true;
  std::string logs;  // where each run's servant log is copied; "" for none
  bool shared_cluster = false;
  bool local = true, rbd = true;  // the disks to restore
  int used = 100;                 // percent of the disks holding data
};

void usage() {
  std::fprintf(stderr,
               "usage: restore_bench [--size N[MiB|GiB]] [--rounds N] [--no-drop-caches]\n"
               "                     [--logs DIR] [--shared-cluster] [--only local|rbd]\n"
               "  --size            the disk's size, a multiple of 4 MiB (default 4GiB)\n"
               "  --rounds N        restores and references, each N times in turns (default 2)\n"
               "  --no-drop-caches  keep the page caches between runs\n"
               "  --logs DIR        keep each run's servant log in DIR\n"
               "  --shared-cluster  use the Ceph cluster of CORVANTA_CEPH_CONF instead of\n"
               "                    starting one of its own (bluestore, sized for the disk)\n"
               "  --only local|rbd  back up and restore that disk only\n"
               "  --used PERCENT    only that share of the disks holds data, the rest\n"
               "                    never written (default 100)\n");
}

// Figures of one kind of run over the rounds.
struct Series {
  std::vector<double> values;
  void add(double v) {
    if (v > 0) values.push_back(v);
  }
  bool empty() const { return values.empty(); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  }
  double max() const {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  }
  // "a to b" (or "a" when they round alike) with the given format.
  std::string range(const char* fmt) const {
    if (values.empty()) return "-";
    char a[32], b[32];
    std::snprintf(a, sizeof a, fmt, min());
    std::snprintf(b, sizeof b, fmt, max());
    return std::string(a) == b ? a : std::string(a) + " to " + b;
  }
};

// The runs of one disk: its backups, restores and the reference tool.
struct Disk_Series {
  Series seconds, data_seconds, rss_mib, load, busy;  // restores
  Series ratio;  // the reference's time over the restore's data phase, per round
  Series backup_seconds, backup_data_seconds, backup_rss_mib, backup_load, backup_busy;
  Series ref_seconds, ref_load, ref_busy;
  Series ceiling_seconds, ceiling_load, ceiling_busy;  // rbd bench write
  // rbd bench write while the same number of bytes are read from the disk
  // that holds the backups, as a restore reads them
  Series beside_seconds, beside_load, beside_busy;
};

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
    } else if (a == "--rounds" && i + 1 < argc) {
      opt.rounds = std::atoi(argv[++i]);
      if (opt.rounds < 1) {
        std::fprintf(stderr, "--rounds: at least 1\n");
        return 2;
      }
    } else if (a == "--shared-cluster") {
      opt.shared_cluster = true;
    } else if (a == "--logs" && i + 1 < argc) {
      opt.logs = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      std::string which = argv[++i];
      opt.local = which == "local";
      opt.rbd = which == "rbd";
      if (!opt.local && !opt.rbd) {
        std::fprintf(stderr, "--only: local or rbd\n");
        return 2;
      }
    } else if (a == "--used" && i + 1 < argc) {
      opt.used = std::atoi(argv[++i]);
      if (opt.used < 0 || opt.used > 100) {
        std::fprintf(stderr, "--used: a percentage from 0 to 100\n");
        return 2;
      }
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

  // The source image, the restored one and the imported one, with room.
  corvanta::Test_Cluster own;
  if (!start_own_cluster(opt.shared_cluster, opt.size * 4 / (1ull << 30) + 2, own)) return 1;
  backup_test::World world;
  auto t0 = Clock::now();
  if (!start_bench_world(world, make_fixture(world.root.file("bench-fixture.json"), opt.size),
                         opt.size))
    return 1;
  const std::string local_file =
      world.sim->state_dir() + "/volumes/" + LOCAL_POOL + "/" + LOCAL_NAME;
  const std::string image = world.cluster->pool + "/" + RBD_NAME;
  const std::string import_image = world.cluster->pool + "/bench-import";
  const std::vector<std::string> rbd = {"rbd", "-c", world.cluster->conf, "--id",
                                        world.cluster->user};
  if (!fill_disks(world, local_file, image, opt.size, opt.used)) return 1;
  const std::string source_sum = world.checksum(LOCAL_VOL);
  if (source_sum.empty() || source_sum != world.checksum(RBD_VOL)) {
    std::fprintf(stderr, "the two disks do not hold the same bytes\n");
    return 1;
  }
  std::string local_pool_name;
  {
    std::vector<cnware::Storage_Pool> pools;
    world.api.list_storage_pools(pools);
    for (auto& p : pools)
      if (p.id == LOCAL_POOL) local_pool_name = p.name;
  }
  std::printf("started and filled in %.1f s\n", seconds_since(t0));
  std::fflush(stdout);

  bool all_ok = true;
  Disk_Series local_runs, rbd_runs;
  auto keep_log = [&](const std::string& name) {
    if (opt.logs.empty()) return;
    std::ofstream(opt.logs + "/" + name + ".log", std::ios::app) << world.log(name);
  };

  // A full backup of the machine's disk, timed for the comparison: the new
  // set's uuid ("" when it failed).
  auto backup = [&](const std::string& vm, const std::string& name, Disk_Series& s) {
    cnware::Backup_Params p =
        world.params("bench-" + name, corvanta::JOB_DEFINITION_SUBTYPE_FULL, corvanta::COMPR_NONE);
    corvanta::Job_Activity_Handle act;
    world.prepare_job(p.def_id, {vm}, act);
    prepare_run(opt.drop);
    double load = load_average();
    Servant_Run r =
        run_servant(world, world.request(p, vm), "backup-" + vm,
                    {"Getting changed blocks", "Activating "}, "backup completed, chunks");
    keep_log("backup-" + vm);
    std::printf("%s: %.2f s (data phase %.2f s), CPU %.2f s, peak RSS %.0f MiB\n", name.c_str(),
                r.seconds, r.data_seconds, r.cpu_seconds, r.hwm_kib / 1024.0);
    std::fflush(stdout);
    const js::Value& set = r.result["set_uuid"];
    if (!r.ok || set.type() != js::str_type) {
      all_ok = false;
      return std::string();
    }
    s.backup_seconds.add(r.seconds);
    s.backup_data_seconds.add(r.data_seconds);
    s.backup_rss_mib.add(r.hwm_kib / 1024.0);
    s.backup_load.add(load);
    s.backup_busy.add(r.machine_busy * 100);
    return set.get_str();
  };

  cnware::Domain target;
  if (!world.api.query_domain(TARGET_VM, target)) {
    std::fprintf(stderr, "no machine %s\n", TARGET_VM);
    return 1;
  }
  // One restore of the source machine's set into a new volume of the target
  // machine; the restored volume is checked (when asked) and removed again.
  // Its data phase, or 0 when it failed.
  auto restore = [&](const std::string& vm, const std::string& set, const std::string& name,
                     bool check, Disk_Series& s) {
    cnware::Restore_Params p =
        world.restore_params("bench-" + name, corvanta::JOB_DEFINITION_SUBTYPE_DISK);
    cnware::Restore_Entry e;
    e.catalog_uuid = set;
    e.vm_base.src_id = vm;
    cnware::Target_VM t;
    t.vm_id = target.id;
    t.vm_name = target.name;
    t.host_id = target.host_id;
    e.vm_base.tgt = t;
    corvanta::Job_Activity_Handle act;
    world.prepare_job(p.def_id, {target.id}, act);
    prepare_run(opt.drop);
    double load = load_average();
    Servant_Run r = run_servant(world, world.request(p, e), "restore-" + name, {"Activating "},
                                "restoration completed, pieces");
    keep_log("restore-" + name);
    std::printf("%s: %.2f s (data phase %.2f s), CPU %.2f s, peak RSS %.0f MiB, load %.2f\n",
                name.c_str(), r.seconds, r.data_seconds, r.cpu_seconds, r.hwm_kib / 1024.0, load);
    std::fflush(stdout);
    bool ok = r.ok;
    cnware::Domain after;
    ok = world.api.query_domain(TARGET_VM, after) && ok;
    for (const cnware::Disk& d : after.disks) {
      if (d.vol_id == "vol-bench-target") continue;
      if (ok && check) {
        std::string sum = world.checksum(d.vol_id);
        if (sum != source_sum) {
          std::fprintf(stderr, "%s: volume %s differs from the source disk\n", name.c_str(),
                       d.vol_id.c_str());
          ok = false;
        }
      }
      world.api.delete_domain_disk(TARGET_VM, d.vol_id, cnware::Delete_Disk_Type::DELETE_DISK);
    }
    if (!ok) {
      all_ok = false;
      return 0.0;
    }
    s.seconds.add(r.seconds);
    s.data_seconds.add(r.data_seconds);
    s.rss_mib.add(r.hwm_kib / 1024.0);
    s.load.add(load);
    s.busy.add(r.machine_busy * 100);
    return r.data_seconds;
  };

  // dd onto the loop device of a new volume of the local pool, attached to
  // the agent machine as the restore attaches its volume: seconds, or -1.
  auto dd_run = [&](int round) {
    cnware::Storage_Volume_Setting vs;
    vs.capacity = opt.size;
    vs.format_type = cnware::Vol_Format::RAW;
    vs.name = "bench-dd-" + std::to_string(round);
    std::string vol;
    cnware::Disk_Setting ds;
    ds.source = cnware::Disk_Source::MOUNT_OLD;
    ds.cache = cnware::Cache::NONE;
    ds.vol_name = vs.name;
    ds.pool_name = local_pool_name;
    std::vector<cnware::Disk> disks;
    std::string dev;
    if (world.api.create_storage_volume(LOCAL_POOL, vs, vol) &&
        world.api.add_domain_disk(backup_test::AGENT_VM, ds) &&
        world.api.list_domain_disks(backup_test::AGENT_VM, disks))
      for (const cnware::Disk& d : disks)
        if (d.vol_id == vol) dev = d.dev.compare(0, 5, "/dev/") == 0 ? d.dev : "/dev/" + d.dev;
    double s = -1;
    if (!dev.empty()) {
      prepare_run(opt.drop);
      double load = load_average();
      double busy = 0;
      s = timed({"dd", "if=" + local_file, "of=" + dev, "bs=8M", "oflag=direct"}, &busy);
      std::printf("dd bs=8M oflag=direct to %s: %.2f s, load %.2f\n", dev.c_str(), s, load);
      if (s > 0) {
        local_runs.ref_seconds.add(s);
        local_runs.ref_load.add(load);
        local_runs.ref_busy.add(busy * 100);
      }
    } else {
      std::fprintf(stderr, "no device for a new volume of %s\n", LOCAL_POOL);
    }
    std::fflush(stdout);
    if (!vol.empty()) {
      world.api.delete_domain_disk(backup_test::AGENT_VM, vol,
                                   cnware::Delete_Disk_Type::UNMOUNT_DISK);
      world.api.delete_storage_volume(vol, cnware::Delete_Storage_Volume_Setting());
    }
    if (s <= 0) all_ok = false;
    return s;
  };
  // Runs rbd with args that write the scratch image import_image (made
  // first when create), timed, then removes it: seconds, or -1. With
  // read_beside, dd reads that file meanwhile.
  auto rbd_scratch_run = [&](const char* what, bool create, std::vector<std::string> args,
                             Series& seconds, Series& loads, Series& busy_shares,
                             const std::string& read_beside = std::string()) {
    prepare_run(opt.drop);
    double load = load_average();
    std::vector<std::string> cmd = rbd;
    if (create) {
      cmd.insert(cmd.end(), {"create", "--size", std::to_string(opt.size / MiB), import_image});
      timed(cmd);
      cmd = rbd;
    }
    cmd.insert(cmd.end(), args.begin(), args.end());
    test_support::Process reader;
    if (!read_beside.empty()) {
      test_support::Process_Options o;
      o.args = {"dd", "if=" + read_beside, "of=/dev/null", "bs=8M"};
      o.err = test_support::Output::DISCARD;
      if (!reader.start(o)) std::fprintf(stderr, "dd: %s\n", reader.error().c_str());
    }
    double busy = 0;
    double s = timed(cmd, &busy);
    if (!read_beside.empty()) reader.wait();
    std::printf("%s: %.2f s, load %.2f\n", what, s, load);
    std::fflush(stdout);
    cmd = rbd;
    cmd.insert(cmd.end(), {"rm", "--no-progress", import_image});
    timed(cmd);
    if (s > 0) {
      seconds.add(s);
      loads.add(load);
      busy_shares.add(busy * 100);
    }
    return s;
  };
  // rbd import of the same bytes into a new image.
  auto import_run = [&](int) {
    double s =
        rbd_scratch_run("rbd import", false, {"import", "--no-progress", local_file, import_image},
                        rbd_runs.ref_seconds, rbd_runs.ref_load, rbd_runs.ref_busy);
    if (s <= 0) all_ok = false;
    return s;
  };
  // rbd bench writing the disk's size into a new image, alone and while dd
  // reads the local disk's volume file (on the file system of the pool).
  const std::vector<std::string> bench_write = {"bench",
                                                "--io-type",
                                                "write",
                                                "--io-size",
                                                "1M",
                                                "--io-threads",
                                                "16",
                                                "--io-pattern",
                                                "seq",
                                                "--io-total",
                                                std::to_string(opt.size),
                                                import_image};
  auto ceiling_run = [&]() {
    rbd_scratch_run("rbd bench write", true, bench_write, rbd_runs.ceiling_seconds,
                    rbd_runs.ceiling_load, rbd_runs.ceiling_busy);
    rbd_scratch_run("rbd bench write beside a read", true, bench_write, rbd_runs.beside_seconds,
                    rbd_runs.beside_load, rbd_runs.beside_busy, local_file);
  };

  // The OSD's store is a sparse file: its first writes into fresh space also
  // allocate that space in the file system. One untimed write of the disk's
  // size first, so that the first timed run does not pay for it alone.
  if (opt.rbd) {
    Series unused;
    rbd_scratch_run("rbd bench write (untimed, allocates the store)", true, bench_write, unused,
                    unused, unused);
  }

  // Each round backs each disk up, then restores that set and runs the
  // reference, which of the two first changing from round to round.
  for (int round = 0; round < opt.rounds; ++round) {
    std::string n = std::to_string(round);
    for (bool is_local : {true, false}) {
      if (!(is_local ? opt.local : opt.rbd)) continue;
      Disk_Series& s = is_local ? local_runs : rbd_runs;
      const char* vm = is_local ? LOCAL_VM : RBD_VM;
      std::string kind = is_local ? "local-" : "rbd-";
      std::string set = backup(vm, "backup-" + kind + n, s);
      if (set.empty()) continue;
      auto reference = [&] { return is_local ? dd_run(round) : import_run(round); };
      double ref = 0, data = 0;
      if (round % 2 == 0) {
        data = restore(vm, set, kind + n, round == 0, s);
        ref = reference();
      } else {
        ref = reference();
        data = restore(vm, set, kind + n, round == 0, s);
      }
      if (ref > 0 && data > 0) s.ratio.add(ref / data);
      if (!is_local) ceiling_run();
    }
  }

  const double mib = opt.size / double(MiB);
  auto rate = [&](const Series& s) {
    Series r;
    for (double v : s.values) r.add(mib / v);
    return r.range("%.0f");
  };
  cnware::Restore_Params rp = world.restore_params("x", corvanta::JOB_DEFINITION_SUBTYPE_DISK);
  const double rss_goal =
      std::max<uint64_t>(rp.parallel_disks_per_vm, rp.parallel_workers_per_disk) *
          rp.write_buffer_size / double(MiB) +
      64;
  std::printf("\ndisk %.0f MiB (%d %% holding data), %d round(s), caches %s\n", mib, opt.used,
              opt.rounds, opt.drop ? "dropped before every run" : "kept");
  // "CPU busy %" is the share of all the machine's cores busy (every
  // process: the servant, the cluster, the simulator) in the data phase, or
  // over the whole run of a reference tool.
  std::printf("%-34s | %-16s | %-16s | %-14s | %-12s | %-10s | %-10s | %s\n", "run", "seconds",
              "data s", "data MiB/s", "peak RSS MiB", "CPU busy %", "load", "data x ref");
  auto row = [&](const char* name, const Series& sec, const Series* data, const Series* rss,
                 const Series& busy, const Series& load, const Series* ratio) {
    std::printf("%-34s | %-16s | %-16s | %-14s | %-12s | %-10s | %-10s | %s\n", name,
                sec.range("%.2f").c_str(), data ? data->range("%.2f").c_str() : "",
                rate(data ? *data : sec).c_str(), rss ? rss->range("%.0f").c_str() : "",
                busy.range("%.0f").c_str(), load.range("%.1f").c_str(),
                ratio ? ratio->range("%.2f").c_str() : "");
  };
  if (opt.local) {
    row("dd bs=8M oflag=direct", local_runs.ref_seconds, nullptr, nullptr, local_runs.ref_busy,
        local_runs.ref_load, nullptr);
    row("restore, local disk (loop device)", local_runs.seconds, &local_runs.data_seconds,
        &local_runs.rss_mib, local_runs.busy, local_runs.load, &local_runs.ratio);
    row("full backup, local disk", local_runs.backup_seconds, &local_runs.backup_data_seconds,
        &local_runs.backup_rss_mib, local_runs.backup_busy, local_runs.backup_load, nullptr);
  }
  if (opt.rbd) {
    row("rbd import", rbd_runs.ref_seconds, nullptr, nullptr, rbd_runs.ref_busy, rbd_runs.ref_load,
        nullptr);
    row("rbd bench write (16 x 1 MiB)", rbd_runs.ceiling_seconds, nullptr, nullptr,
        rbd_runs.ceiling_busy, rbd_runs.ceiling_load, nullptr);
    row("the same beside a dd read", rbd_runs.beside_seconds, nullptr, nullptr,
        rbd_runs.beside_busy, rbd_runs.beside_load, nullptr);
    row("restore, RBD disk (new image)", rbd_runs.seconds, &rbd_runs.data_seconds,
        &rbd_runs.rss_mib, rbd_runs.busy, rbd_runs.load, &rbd_runs.ratio);
    row("full backup, RBD disk", rbd_runs.backup_seconds, &rbd_runs.backup_data_seconds,
        &rbd_runs.backup_rss_mib, rbd_runs.backup_busy, rbd_runs.backup_load, nullptr);
  }

  auto goal = [](const char* what, double value, double want) {
    std::printf("%-48s %.2f (goal >= %.2f) %s\n", what, value, want,
                value >= want ? "met" : "MISSED");
  };
  std::printf("\ngoals, on the medians of the data phase:\n");
  if (opt.local) {
    goal("local restore x dd", local_runs.ratio.median(), 0.9);
    goal("local restore x its backup",
         local_runs.backup_data_seconds.median() / local_runs.data_seconds.median(), 1.0);
  }
  if (opt.rbd) {
    goal("RBD restore x rbd import", rbd_runs.ratio.median(), 1.0);
    goal("RBD restore x its backup",
         rbd_runs.backup_data_seconds.median() / rbd_runs.data_seconds.median(), 1.0);
    std::printf("%-48s %.2f (what the cluster takes at most, reading nothing)\n",
                "RBD restore x rbd bench write",
                rbd_runs.ceiling_seconds.median() / rbd_runs.data_seconds.median());
    std::printf("%-48s %.2f (the same while the pool's disk is read as much)\n",
                "RBD restore x rbd bench write beside a read",
                rbd_runs.beside_seconds.median() / rbd_runs.data_seconds.median());
    std::printf("%-48s %.2f\n", "rbd bench write x the RBD backup",
                rbd_runs.backup_data_seconds.median() / rbd_runs.ceiling_seconds.median());
  }
  std::printf("peak RSS for comparison: workers x write buffer + 64 MiB = %.0f MiB\n", rss_goal);
  return all_ok ? 0 : 1;
}

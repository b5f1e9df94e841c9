// Reading an RBD snapshot and listing changed extents through ceph::, side
// by side with "rbd export" and "rbd diff" on the same image.
//
//   ceph_bench [--store bluestore|memstore] [--size-mib N] [--changed-pct P] [--runs N] [--json]
//
// Uses the cluster named by CORVANTA_CEPH_CONF (client.json of scripts/ceph)
// or starts one with scripts/ceph for the run (bluestore on a sparse file by
// default). Prints one line per measurement; the best of --runs runs counts.
// Every ceph:: measurement includes connecting, as every rbd command does.
#include "host/ceph/ceph_client.h"
#include "json/json_spirit.h"
#include "tests/integration/host/ceph/test_cluster.h"
#include "tests/support/process.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Byte sizes below are built from this, such as the 4 KiB blocks counted as 256 per MiB.
const uint64_t MiB = 1024 * 1024;
// One size serves both the random fill of the image and each snapshot read, and read_parallel
// rounds every thread's share up to a multiple of it.
const size_t READ_SIZE = 4 * MiB;

using Cluster = corvanta::Test_Cluster;

// The elapsed time is returned even when f fails; ok carries f's result so the caller decides
// whether the time counts.
double seconds_of(const std::function<bool()>& f, bool& ok) {
  auto t0 = std::chrono::steady_clock::now();
  ok = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best time of runs; false when any run fails.
bool best_of(int runs, const std::function<bool()>& f, double& best) {
  // Starting at 1e30 lets the first run's time always replace it.
  best = 1e30;
  for (int i = 0; i < runs; ++i) {
    bool ok = false;
    double s = seconds_of(f, ok);
    if (!ok) return false;
    best = std::min(best, s);
  }
  return true;
}

// Runs rbd on the cluster's configuration, its output discarded.
bool rbd(const Cluster& c, std::vector<std::string> args) {
  test_support::Process_Options o;
  // Prefixing "-c conf" makes every rbd command talk to the same cluster as the ceph:: client.
  o.args = {"rbd", "-c", c.conf};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.out = test_support::Output::DISCARD;
  int rc = test_support::run_command(o).exit_code;
  // args.front() needs at least one argument; every caller passes the subcommand first.
  if (rc != 0) fprintf(stderr, "rbd %s failed (%d)\n", args.front().c_str(), rc);
  return rc == 0;
}

// Reads [begin, end) of the snapshot in READ_SIZE pieces on its own connection.
bool read_range(const Cluster& c, const std::string& spec, uint64_t begin, uint64_t end) {
  // Each range opens its own client, so connecting is inside the measured time, as it is for every
  // rbd command.
  ceph::Ceph_Client client(c.user, c.options(), true);
  ceph::Ceph_Snapshot snap;
  if (!client.open_snapshot(spec, snap, true)) return false;
  std::vector<char> buf(READ_SIZE);
  for (uint64_t off = begin; off < end; off += READ_SIZE) {
    // Only the last piece can be short, e.g. 1 MiB left before end gives n of 1 MiB.
    size_t n = size_t(std::min<uint64_t>(READ_SIZE, end - off));
    // A short read counts as a failure, so the timing is only reported for complete reads.
    if (snap.read(off, n, buf.data(), 8) != ssize_t(n)) return false;
  }
  return true;
}

bool read_parallel(const Cluster& c, const std::string& spec, uint64_t size, int threads) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> pool;
  // Each thread's share is size / threads rounded up to READ_SIZE; with 18 MiB and 4 threads it is
  // 8 MiB, giving [0,8), [8,16), [16,18) and an empty [18,18) that the min() clamps produce.
  uint64_t per = (size / threads + READ_SIZE - 1) / READ_SIZE * READ_SIZE;
  for (int t = 0; t < threads; ++t) {
    uint64_t b = std::min(size, per * t), e = std::min(size, per * (t + 1));
    // b and e are copied because they change each iteration; c, spec and ok are captured by
    // reference, which holds because every thread is joined before returning.
    pool.emplace_back([&, b, e] {
      if (!read_range(c, spec, b, e)) ok = false;
    });
  }
  for (auto& th : pool) th.join();
  return ok;
}

// Shared by report and the final JSON dump in main.
bool as_json = false;
json_spirit::Object results;

void report(const char* what, double seconds, uint64_t bytes, const char* note = "") {
  json_spirit::Object r;
  r.set("seconds", seconds);
  // Extent listings pass bytes 0, so they get no rate.
  if (bytes) r.set("mib_per_s", double(bytes) / MiB / seconds);
  results.set(what, r);
  // In JSON mode nothing is printed here; results is written once at the end of main.
  if (as_json) return;
  if (bytes)
    printf("%-44s %8.3f s %9.1f MiB/s %s\n", what, seconds, double(bytes) / MiB / seconds, note);
  else
    printf("%-44s %8.3f s %s\n", what, seconds, note);
}

}  // namespace

int main(int argc, char** argv) {
  std::string store = "bluestore";
  uint64_t size_mib = 1024;
  double changed_pct = 1.0;
  int runs = 3;
  const char* usage =
      "usage: %s [--store bluestore|memstore] [--size-mib N] [--changed-pct P] [--runs N] "
      "[--json]\n";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // With no following argument v is "", which fails every value check below and ends in the
    // usage message.
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    char* end = nullptr;
    if (a == "--json") {
      as_json = true;
      continue;
    }
    // Each condition both parses and validates its value, so the branch bodies are empty;
    // --size-mib must be at least 16 and the whole string must be a number.
    if (a == "--store" && (std::string(v) == "bluestore" || std::string(v) == "memstore"))
      store = v;
    else if (a == "--size-mib" && (size_mib = strtoull(v, &end, 10)) >= 16 && !*end)
      ;
    else if (a == "--changed-pct" && (changed_pct = strtod(v, &end)) > 0 && changed_pct <= 100 &&
             !*end)
      ;
    else if (a == "--runs" && (runs = int(strtol(v, &end, 10))) > 0 && !*end)
      ;
    else {
      fprintf(stderr, "bad argument %s %s\n", a.c_str(), v);
      fprintf(stderr, usage, argv[0]);
      return 2;
    }
    // Skips the value just consumed.
    ++i;
  }
  // Quiets logging to warnings unless the caller already chose a level.
  if (getenv("CORVANTA_LOG_LEVEL") == nullptr) setenv("CORVANTA_LOG_LEVEL", "warning", 1);

  const char* given = getenv("CORVANTA_CEPH_CONF");
  // A cluster started here gets size_mib * 3 / 1024 + 2, at least 4: 1024 MiB gives 5, 16 MiB
  // gives 4.
  Cluster c =
      given && *given
          ? Cluster::load(given)
          : Cluster::start({"--store", store, "--size",
                            std::to_string(std::max<uint64_t>(4, size_mib * 3 / 1024 + 2))});
  // Without a usable cluster the skip reason is printed and the run exits 1.
  if (!c.ready) {
    fprintf(stderr, "%s\n", c.skip_reason.c_str());
    return 1;
  }
  int status = 0;
  {
    const uint64_t size = size_mib * MiB;
    // The process id keeps images of concurrent runs apart.
    const std::string image = c.pool + "/bench-" + std::to_string(getpid());
    ceph::Ceph_Client client(c.user, c.options(), true);
    bool ok = client.connected() && client.create_image(image, size);
    // Fill with random data, snapshot, change changed_pct % of the 4 KiB
    // blocks at random places, snapshot again.
    std::vector<char> buf(READ_SIZE);
    // A fixed seed gives the same data and the same changed blocks on every run.
    std::mt19937_64 rng(1);
    ceph::Ceph_Image img;
    ok = ok && client.open_image(image, img, false);
    for (uint64_t off = 0; ok && off < size; off += READ_SIZE) {
      for (size_t i = 0; i < buf.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&buf[i], &v, 8);
      }
      ok = img.write(off, std::min<uint64_t>(READ_SIZE, size - off), buf.data(), 64) > 0;
    }
    ok = ok && img.flush() == 0 && client.create_snapshot(image, "s1");
    std::set<uint64_t> blocks;
    // With 1024 MiB, nblocks is 262144 and 1 % gives want 2621; the set redraws duplicates until
    // that many distinct blocks are chosen.
    const uint64_t nblocks = size / 4096, want = uint64_t(double(nblocks) * changed_pct / 100);
    while (blocks.size() < want) blocks.insert(rng() % nblocks);
    for (uint64_t b : blocks)
      if (ok) ok = img.write(b * 4096, 4096, buf.data() + (b % 1000) * 8, 64) == 4096;
    ok = ok && img.flush() == 0 && client.create_snapshot(image, "s2");
    img.close();
    // A failed preparation sets status, which stops every measurement below, but the image is
    // still removed at the end.
    if (!ok) {
      fprintf(stderr, "preparing the image failed: %s\n", client.last_error().c_str());
      status = 1;
    }
    const std::string snap = image + "@s2";

    if (!as_json)
      printf(
          "image %s: %llu MiB, %zu of %llu blocks changed between s1 and s2, store %s, best of "
          "%d\n",
          image.c_str(), (unsigned long long)size_mib, blocks.size(), (unsigned long long)nblocks,
          c.dir.empty() ? "given" : store.c_str(), runs);
    // The three reads take turns in every run, so that a busy machine slows
    // them alike; each keeps its best time.
    struct Read {
      const char* what;
      std::function<bool()> f;
      double best;
    } reads[] = {
        {"rbd export (snapshot to /dev/null)",
         [&] {
           return rbd(c, {"export", "--no-progress", snap, "-"});
         },
         1e30},
        {"ceph:: read, 1 thread", [&] { return read_parallel(c, snap, size, 1); }, 1e30},
        {"ceph:: read, 4 threads", [&] { return read_parallel(c, snap, size, 4); }, 1e30},
    };
    // break leaves the inner loop and !status stops the outer one, so nothing runs after the first
    // failure.
    for (int r = 0; r < runs && !status; ++r)
      for (auto& rd : reads) {
        bool done = false;
        double s = seconds_of(rd.f, done);
        if (!done) {
          fprintf(stderr, "%s failed\n", rd.what);
          status = 1;
          break;
        }
        rd.best = std::min(rd.best, s);
      }
    if (!status) {
      for (auto& rd : reads) report(rd.what, rd.best, size);
      if (!as_json)
        printf("  ceph:: 1 thread vs rbd export: %.2fx, 4 threads: %.2fx\n",
               reads[0].best / reads[1].best, reads[0].best / reads[2].best);
    }

    double t;
    auto run = [&](const char* what, const std::function<bool()>& f, uint64_t bytes,
                   const char* note = "") {
      // Once any measurement failed, the remaining ones are skipped.
      if (status) return;
      if (!best_of(runs, f, t)) {
        fprintf(stderr, "%s failed\n", what);
        status = 1;
        return;
      }
      report(what, t, bytes, note);
    };
    // Set inside the timed lambda, so it reports the extent count of the last run.
    size_t nextents = 0;
    run(
        "rbd diff --from-snap s1 (changed)",
        [&] {
          return rbd(c, {"diff", "--format", "json", "--from-snap", "s1", snap});
        },
        0);
    run(
        "ceph:: changed extents s1 -> s2",
        [&] {
          ceph::Ceph_Client fresh(c.user, c.options(), true);
          ceph::Ceph_Snapshot s;
          ceph::Extents e;
          bool r = fresh.open_snapshot(snap, s, true) &&
                   s.get_changed_blocks("s1", e, 12, {0, 0}, true, {}, true, false);
          nextents = e.size();
          return r;
        },
        0);
    if (!status && !as_json) printf("  %zu extents\n", nextents);
    run(
        "rbd diff (allocated)",
        [&] {
          return rbd(c, {"diff", "--format", "json", snap});
        },
        0);
    run(
        "ceph:: allocated extents of s2",
        [&] {
          ceph::Ceph_Client fresh(c.user, c.options(), true);
          ceph::Ceph_Snapshot s;
          ceph::Extents e;
          return fresh.open_snapshot(snap, s, true) &&
                 s.get_changed_blocks("", e, 12, {0, 0}, true, {}, true, false);
        },
        0);
    // Runs whether or not the measurements succeeded.
    client.remove_image(image, true);
  }
  if (as_json && !status) {
    results.set("image_mib", size_mib);
    // Recomputed as 256 blocks per MiB, matching want: 1024 MiB at 1 % gives 2621.
    results.set("changed_blocks", uint64_t(changed_pct * double(size_mib) * 256 / 100));
    results.set("store", c.dir.empty() ? std::string("given") : store);
    results.set("runs", runs);
    printf("%s\n", json_spirit::write_formatted(json_spirit::Value(results)).c_str());
  }
  // 1 after any failed step, 0 otherwise; bad arguments already returned 2.
  return status;
}

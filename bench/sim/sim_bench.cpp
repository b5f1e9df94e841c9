// Simulator throughput: requests per second over keep-alive connections, one
// client connection per thread, for a small GET (the product record) and for
// a page of 100 machines, with 1 and 8 client threads.
//
//   sim_bench [--seconds N] [--machines N] [--json]
#include "tests/integration/apps/cnware-sim/sim_harness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One measured case: label, client threads, requests per second, median and 99th-percentile
// latency in microseconds, and errors (failed logins, missing responses, non-200 statuses).
struct Result {
  std::string what;
  int threads;
  double rps, p50_us, p99_us;
  long errors;
};

// Each thread logs in with its own client, waits for go, then sends GETs back to back until end;
// samples from all threads are merged afterwards.
Result run(const sim_test::Sim_Process& sim, const std::string& what, const std::string& path,
           int threads, double seconds) {
  // One vector per thread; thread t writes only lat[t], so no lock is needed.
  std::vector<std::vector<double>> lat(threads);
  std::atomic<long> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  // Set by the main thread before go becomes true; threads read it only after seeing go through
  // the atomic, so they read the set value.
  Clock::time_point end;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      sim_test::Client c(sim);
      // A failed login counts one error, and that thread sends no requests.
      if (!c.login()) {
        ++errors;
        return;
      }
      httplib::Headers h{{"Cookie", "SESSION=" + c.session()}};
      while (!go) std::this_thread::yield();
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        auto res = c.raw().Get(path.c_str(), h);
        auto t1 = Clock::now();
        // A failed request still adds its latency sample, so it counts toward requests per second.
        if (!res || res->status != 200) ++errors;
        lat[t].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  // A login slower than this wait just starts late, with go already set.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // logins done
  auto start = Clock::now();
  // Converts the double seconds to the clock's duration; for example, 3 gives 3 s.
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& th : pool) th.join();
  // Taken after the joins, so it includes the last request that crosses end.
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks the sample at the index rounded down; with 1000 samples, p = 0.99 gives index 989; no
  // samples gives 0.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))];
  };
  return Result{what, threads, all.size() / wall, pct(0.5), pct(0.99), errors.load()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int machines = 1000;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    // An option given without its value falls through to the usage message and exit 2.
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--machines") && i + 1 < argc)
      machines = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--json"))
      json = true;
    else {
      std::fprintf(stderr, "usage: sim_bench [--seconds N] [--machines N] [--json]\n");
      return 2;
    }
  }
  if (!json) std::fprintf(stderr, "starting cnware-sim with %d extra machines...\n", machines);
  // One simulator process serves all four runs.
  sim_test::Sim_Process sim({"--extra-machines", std::to_string(machines)});
  std::vector<Result> results;
  // Produces four results: both requests with 1 thread, then both with 8.
  for (int threads : {1, 8}) {
    results.push_back(
        run(sim, "small GET (product)", "/api/identity/about/us/product", threads, seconds));
    results.push_back(run(sim, "page of 100 machines", "/api/compute/domains?start=0&size=100",
                          threads, seconds));
  }
  if (json) {
    // A JSON array with a comma before every element except the first.
    std::printf("[");
    for (size_t i = 0; i < results.size(); ++i)
      std::printf(
          "%s{\"request\":\"%s\",\"threads\":%d,\"rps\":%.0f,\"p50_us\":%.0f,\"p99_us\":%.0f,"
          "\"errors\":%ld}",
          i ? "," : "", results[i].what.c_str(), results[i].threads, results[i].rps,
          results[i].p50_us, results[i].p99_us, results[i].errors);
    std::printf("]\n");
  } else {
    std::printf("%-24s %8s %12s %10s %10s %7s\n", "request", "threads", "requests/s", "p50 us",
                "p99 us", "errors");
    for (const auto& r : results)
      std::printf("%-24s %8d %12.0f %10.0f %10.0f %7ld\n", r.what.c_str(), r.threads, r.rps,
                  r.p50_us, r.p99_us, r.errors);
  }
  // Exits with 0 even when requests failed; errors show only in the output.
  return 0;
}

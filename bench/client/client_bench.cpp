// client_bench: the CNware client (API_Service) against a bare libcurl loop
// making the same requests, both against one cnware-sim process.
//
//   client_bench [--machines N] [--queries N] [--runs N] [--json]
//
// Workloads: listing every machine (N machines, 100 per page, with the
// machine-listing condition) and querying N full machines one by one. The bare
// loop reuses one libcurl handle and only collects the answer bytes (a
// second bare variant also parses them into JSON values); the client parses
// them and loads the records. Goal: the client at 0.8 of the bare rate
// or better.
#include "module/client/api_service.h"
#include "module/client/dto/dto.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The bare loop: one handle, kept-alive connection, answers collected only.
class Bare {
 public:
  explicit Bare(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    h_ = curl_easy_init();
    curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~Bare() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  bool login() {
    std::string req = R"({"user":"admin","pwd":"Admin@123"})";
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, req.c_str());
    bool ok = perform(base_ + "/api/login");
    curl_slist_free_all(h);
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    size_t at = body_.find("\"sessionId\":\"");
    if (!ok || at == std::string::npos) return false;
    std::string sid = body_.substr(at + 13, body_.find('"', at + 13) - at - 13);
    headers_ = curl_slist_append(nullptr, ("Cookie: SESSION=" + sid).c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    return true;
  }
  // With parse, the answer is also parsed into a JSON value (no records).
  bool get(const std::string& target, bool parse = false) {
    if (!perform(base_ + target)) return false;
    if (!parse) return true;
    json_spirit::Value v;
    return json_spirit::read(body_, v);
  }
  const std::string& body() const { return body_; }

 private:
  bool perform(const std::string& url) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    long status = 0;
    return curl_easy_perform(h_) == CURLE_OK &&
           curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }
  std::string base_;
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// The query string the client sends for a condition (same encoding).
std::string query_of(const cnware::Condition& cond) {
  cnware::API_Request req(corvanta::HTTP_Request::HTTP_GET, "/x");
  req.add_parameters(cond.get_cond());
  return req.request().query_string();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned machines = 10000, queries = 1000, runs = 3;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](unsigned& out) {
      if (i + 1 >= argc || atoi(argv[i + 1]) <= 0) {
        fprintf(stderr, "client_bench: %s needs a positive number\n", a.c_str());
        exit(2);
      }
      out = static_cast<unsigned>(atoi(argv[++i]));
    };
    if (a == "--machines")
      number(machines);
    else if (a == "--queries")
      number(queries);
    else if (a == "--runs")
      number(runs);
    else if (a == "--json")
      json = true;
    else {
      fprintf(stderr, "usage: client_bench [--machines N] [--queries N] [--runs N] [--json]\n");
      return 2;
    }
  }
  std::unique_ptr<sim_test::Sim_Process> sim;
  try {
    sim.reset(new sim_test::Sim_Process({"--task-delay-ms", "0", "--extra-machines",
                                         std::to_string(machines > 8 ? machines - 8 : 0)}));
  } catch (const std::exception& e) {
    fprintf(stderr, "client_bench: cannot start cnware-sim: %s\n", e.what());
    return 1;
  }
  cnware::Login_Info info;
  info.host = "127.0.0.1";
  info.port = static_cast<uint16_t>(sim->port());
  info.username = "admin";
  info.password = json_spirit::Secure_String("Admin@123");
  cnware::API_Service api;
  Bare bare(sim->port());
  if (!api.init(info) || !bare.login()) {
    fprintf(stderr, "client_bench: login failed\n");
    return 1;
  }
  std::vector<cnware::Domain_Simplify> all;
  if (!api.list_domains(all) || all.size() != machines) {
    fprintf(stderr, "client_bench: expected %u machines, listed %zu\n", machines, all.size());
    return 1;
  }
  std::vector<std::string> ids;
  for (unsigned i = 0; i < queries; ++i) ids.push_back(all[i % all.size()].id);
  std::string list_query = query_of(cnware::DEFAULT_QUERY_DOMAIN_COND);
  std::string one_query = list_query;

  // Listing: the client and the bare loop (without and with parsing) take
  // turns, in a rotating order, and the median run of each counts. Queries are
  // interleaved one by one, so that a machine busy with other work weighs on
  // every side alike.
  auto client_list = [&] {
    std::vector<cnware::Domain_Simplify> listed;
    return api.list_domains(listed) && listed.size() == machines;
  };
  auto bare_list = [&](bool parse) {
    size_t pages = (machines + 99) / 100;
    for (size_t p = 0; p < pages; ++p) {
      cnware::Condition c = cnware::DEFAULT_QUERY_DOMAIN_COND;
      c.start(p).size(100);
      if (!bare.get("/api/compute/domains?" + query_of(c), parse)) return false;
    }
    return true;
  };
  std::vector<double> list_runs[3], query_runs[3];  // client, bare, bare + parse
  for (unsigned r = 0; r < runs; ++r) {
    for (unsigned k = 0; k < 3; ++k) {
      unsigned which = (r + k) % 3;
      auto t = Clock::now();
      bool ok = which == 0 ? client_list() : bare_list(which == 2);
      if (!ok) {
        fprintf(stderr, "client_bench: a listing failed\n");
        return 1;
      }
      list_runs[which].push_back(seconds_since(t));
    }
    double q[3] = {0, 0, 0};
    for (auto& id : ids) {
      std::string target = "/api/compute/domains/" + id + "?" + one_query;
      for (unsigned k = 0; k < 3; ++k) {
        unsigned which = (r + k) % 3;
        auto t = Clock::now();
        cnware::Domain d;
        bool ok = which == 0 ? api.query_domain(id, d) : bare.get(target, which == 2);
        if (!ok) {
          fprintf(stderr, "client_bench: a query failed\n");
          return 1;
        }
        q[which] += seconds_since(t);
      }
    }
    for (unsigned k = 0; k < 3; ++k) query_runs[k].push_back(q[k]);
  }
  double best[3], total[3], list[3], query[3];  // best, total: median seconds
  for (unsigned k = 0; k < 3; ++k) {
    best[k] = median(list_runs[k]);
    total[k] = median(query_runs[k]);
    list[k] = machines / best[k];
    query[k] = queries / total[k];
  }
  if (json) {
    printf(
        "{\"machines\":%u,\"queries\":%u,\"runs\":%u,"
        "\"list_client_per_s\":%.0f,\"list_bare_per_s\":%.0f,\"list_bare_parse_per_s\":%.0f,"
        "\"list_ratio\":%.3f,\"query_client_per_s\":%.0f,\"query_bare_per_s\":%.0f,"
        "\"query_bare_parse_per_s\":%.0f,\"query_ratio\":%.3f}\n",
        machines, queries, runs, list[0], list[1], list[2], list[0] / list[1], query[0], query[1],
        query[2], query[0] / query[1]);
    return 0;
  }
  printf("listing %u machines (%u pages), median of %u runs:\n", machines, (machines + 99) / 100,
         runs);
  printf("  API_Service                %8.0f machines/s  (%.3f s)\n", list[0], best[0]);
  printf("  bare libcurl               %8.0f machines/s  (%.3f s)\n", list[1], best[1]);
  printf("  bare libcurl + JSON parse  %8.0f machines/s  (%.3f s)\n", list[2], best[2]);
  printf("  API_Service / bare         %8.2f\n", list[0] / list[1]);
  printf("querying %u full machines, median of %u runs:\n", queries, runs);
  printf("  API_Service                %8.0f queries/s   (%.3f s)\n", query[0], total[0]);
  printf("  bare libcurl               %8.0f queries/s   (%.3f s)\n", query[1], total[1]);
  printf("  bare libcurl + JSON parse  %8.0f queries/s   (%.3f s)\n", query[2], total[2]);
  printf("  API_Service / bare         %8.2f\n", query[0] / query[1]);
  return 0;
}

// agent_bench: "cnware.list" of one host's machines through corvanta-agent
// (HTTP JSON-RPC with the agent's token, platform record lookup, password decryption, login,
// listing, items, reply) against the same CNware calls made directly through
// API_Service (login, then the host's machine listing), both against one
// cnware-sim process, runs interleaved.
//
//   agent_bench [--machines N] [--runs N] [--json]
//
// The simulator spreads generated machines over its four hosts, so host-1
// holds N of them (plus its fixture machines). Goal: the agent path takes
// at most 1.2 times the direct time.
#include "host/framework/rsa.h"
#include "host/http/json_rpc_client.h"
#include "module/client/api_service.h"
#include "module/client/dto/dto.h"
#include "tests/integration/apps/agent/agent_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using json_spirit::Object;
using json_spirit::Value;

// Elapsed time on the steady clock as fractional milliseconds, so sub-millisecond differences
// between the two paths survive and wall-clock changes cannot skew a run.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the samples by value, so sorting leaves the caller's vector in run order. With an even
// count it averages the two middle values: {3, 1, 4, 2} sorts to {1, 2, 3, 4} and gives (2 + 3) /
// 2 = 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Exit code 2 marks a wrong command line; main returns it as is.
int usage() {
  fprintf(stderr, "usage: agent_bench [--machines N] [--runs N] [--json]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned machines = 1000, runs = 20;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if ((a == "--machines" || a == "--runs") && i + 1 < argc) {
      char* end = nullptr;
      // The end check rejects trailing text such as "12x". An empty or zero argument parses as 0
      // and fails the n < 1 test.
      long n = strtol(argv[++i], &end, 10);
      if (*end || n < 1 || n > 100000) return usage();
      (a == "--machines" ? machines : runs) = static_cast<unsigned>(n);
    } else {
      return usage();
    }
  }

  fprintf(stderr, "Starting cnware-sim with %u machines on host-1 ...\n", machines);
  // Asks for four times the wanted count, because generated machines are spread over four hosts:
  // --machines 1000 requests 4000, so host-1 gets 1000 plus its fixture machines.
  sim_test::Sim_Process sim(
      {"--task-delay-ms", "0", "--extra-machines", std::to_string(machines * 4)});
  test_support::Temp_Root root("agent-bench");
  fprintf(stderr, "Starting corvanta-agent in %s ...\n", root.path().c_str());
  Agent_Process agent(root.path());
  if (!agent.start()) {
    fprintf(stderr, "agent_bench: the agent did not start:\n%s\n", agent.log().c_str());
    return 1;
  }

  // The platform record, password encrypted for the agent.
  Object key = agent.call("agent.pubkey", Value(Object()));
  std::string cipher, error;
  // The password goes to platform.add encrypted with the agent's own public key, since the agent
  // decrypts it before each login.
  if (!corvanta::rsa_encrypt_base64(key.at("result").get_obj().at("public_key").get_str(),
                                    "Admin@123", cipher, &error)) {
    fprintf(stderr, "agent_bench: %s\n", error.c_str());
    return 1;
  }
  Object add{{"name", Value("bench")}, {"host", Value("127.0.0.1")}, {"port", Value(sim.port())},
             {"ssl", Value(false)},    {"username", Value("admin")}, {"password", Value(cipher)}};
  Object added = agent.call("platform.add", Value(add));
  // The record's uuid is what cnware.list names in its params to pick this platform.
  std::string uuid = added.at("result").get_obj().at("uuid").get_str();

  cnware::Login_Info login;
  login.host = "127.0.0.1";
  login.port = static_cast<uint16_t>(sim.port());
  login.username = "admin";
  // The direct path logs in with the same plain credentials the agent decrypts, so both paths
  // reach the same account.
  login.password = json_spirit::Secure_String("Admin@123");

  Value list_params(Object{{"uuid", Value(uuid)},
                           {"subtype", Value("inventory")},
                           {"view", Value("hosts")},
                           {"type", Value("HostSystem")},
                           {"moid", Value("host-1")}});
  corvanta::JSON_RPC_Client rpc;
  rpc.reset("127.0.0.1", static_cast<uint16_t>(agent.port()));
  rpc.timeouts(5000, 120000);
  rpc.bearer_token(agent.token());

  size_t agent_items = 0, direct_items = 0;
  auto through_agent = [&]() -> bool {
    Value result;
    if (!rpc.call("cnware.list", list_params, result) || result.type() != json_spirit::array_type)
      return false;
    agent_items = result.get_array().size();
    return true;
  };
  auto direct = [&]() -> bool {
    // A fresh API_Service per call makes every direct run include its own login, as every agent
    // call does.
    cnware::API_Service service;
    std::vector<cnware::Domain_Simplify> domains;
    if (!service.init(login) || !service.list_domains_in_host("host-1", domains)) return false;
    direct_items = domains.size();
    return true;
  };

  // One warm-up of each, then interleaved timed runs.
  if (!through_agent() || !direct()) {
    // The warm-up calls are not timed, so first-connection and first-login costs stay out of the
    // medians.
    fprintf(stderr, "agent_bench: a warm-up call failed; agent log:\n%s\n", agent.log().c_str());
    return 1;
  }
  std::vector<double> agent_ms, direct_ms;
  // Alternating the two paths within each run spreads any drift in the simulator's load evenly
  // over both series.
  for (unsigned r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    // The comma operator prints the message and then returns 1.
    if (!through_agent()) return fprintf(stderr, "agent_bench: cnware.list failed\n"), 1;
    agent_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    if (!direct()) return fprintf(stderr, "agent_bench: direct listing failed\n"), 1;
    direct_ms.push_back(ms_since(t0));
    fprintf(stderr, "\rrun %u/%u", r + 1, runs);
  }
  fprintf(stderr, "\n");
  agent.stop();
  sim.stop();

  // Medians rather than means keep one slow run from moving the result.
  double a = median(agent_ms), d = median(direct_ms);
  // Overhead in percent over the direct time: a = 12 ms and d = 10 ms give (1.2 - 1) * 100 = 20,
  // which still meets the goal.
  double overhead = (a / d - 1) * 100;
  bool ok = overhead <= 20;
  if (json) {
    printf(
        "{\"machines\": %zu, \"runs\": %u, \"agent_ms\": %.2f, \"direct_ms\": %.2f, "
        "\"overhead_pct\": %.1f, \"goal_pct\": 20, \"met\": %s}\n",
        direct_items, runs, a, d, overhead, ok ? "true" : "false");
  } else {
    printf("cnware.list of host-1 (%zu machines shown of %zu listed), median of %u runs:\n",
           agent_items, direct_items, runs);
    printf("  through the agent : %8.2f ms\n", a);
    printf("  direct API_Service: %8.2f ms\n", d);
    printf("  agent layer adds  : %7.1f %% (goal: at most 20 %%) %s\n", overhead,
           ok ? "met" : "NOT met");
  }
  // A missed goal is only reported; the exit code is 1 only when a call failed or the agent did
  // not start.
  return 0;
}

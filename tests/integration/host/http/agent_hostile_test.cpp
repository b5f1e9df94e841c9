// Attacks on corvanta-agent's JSON-RPC endpoint by hostile local clients:
// slow and idle connections, bodies over the limit, connection bursts, and
// a slow CNware holding the module's handlers while host methods must still
// answer. A real agent (and simulator) is started for each test.
#include "host/framework/rsa.h"
#include "tests/integration/apps/agent/agent_process.h"
#include "tests/integration/apps/cnware-sim/sim_harness.h"
#include "tests/integration/host/http/raw_http.h"

#include <gtest/gtest.h>

namespace {

using namespace hostile;
using json_spirit::Object;
using json_spirit::Value;

const char* PLATFORM_LIST = R"({"jsonrpc":"2.0","method":"platform.list","id":1})";

class Agent_Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_agent_key_pair(root_.path(), CORVANTA_TEST_KEY_CACHE);
    ASSERT_TRUE(agent_.start()) << agent_.log();
  }

  // The normal request of the attacks.
  int platform_list() { return agent_.post(PLATFORM_LIST).first; }
  std::string token_header() const { return "Authorization: " + agent_.bearer(); }

  test_support::Temp_Root root_{"corvanta-hostile"};
  Agent_Process agent_{root_.path()};
};

// 64 slow clients of each kind do not stop the agent: a head sent byte by
// byte (no token needed), a body at a byte a second, or nothing at all.
TEST_F(Agent_Hostile, SlowClientsDoNotStopTheAgent) {
  struct Row {
    const char* name;
    Slow kind;
    std::string head;
  };
  const Row rows[] = {
      {"heads byte by byte", Slow::HEAD_BYTES, long_head("POST", "/jsonrpc")},
      {"bodies at a byte a second", Slow::BODY_BYTES,
       "POST /jsonrpc HTTP/1.1\r\n" + token_header() + "\r\nContent-Length: 1000\r\n\r\n"},
      {"idle connections", Slow::IDLE, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Slow_Clients attack(agent_.port(), row.kind, row.head);
    expect_answered([this] { return platform_list(); });
  }
}

// Bodies over the limit are refused with 413, declared or chunked, and the
// agent's memory stays bounded.
TEST_F(Agent_Hostile, OversizedBodiesAreRefusedWithBoundedMemory) {
  uint64_t before = memory_kib(agent_.pid(), "VmRSS");
  {
    SCOPED_TRACE("declared");
    Raw_Conn c(agent_.port());
    ASSERT_TRUE(c.send("POST /jsonrpc HTTP/1.1\r\n" + token_header() +
                       "\r\nContent-Length: 400000000\r\n\r\n"));
    EXPECT_EQ(c.read_answer(2s), 413);
  }
  {
    SCOPED_TRACE("chunked");
    Raw_Conn c(agent_.port());
    EXPECT_EQ(send_chunked_until_answered(c,
                                          "POST /jsonrpc HTTP/1.1\r\n" + token_header() +
                                              "\r\nTransfer-Encoding: chunked\r\n\r\n",
                                          400),
              413);
  }
  uint64_t peak = memory_kib(agent_.pid(), "VmHWM");
  EXPECT_LT(peak, before + 48 * 1024) << "peak " << peak << " KiB, " << before << " KiB before";
  EXPECT_EQ(platform_list(), 200);
}

// A request without the token is refused right after its head: the body it
// announces is never waited for, and the connection is closed.
TEST_F(Agent_Hostile, TokenlessRequestIsRefusedAfterItsHead) {
  Raw_Conn c(agent_.port());
  ASSERT_TRUE(c.send("POST /jsonrpc HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n"));
  EXPECT_EQ(c.read_answer(2s), 401);
  EXPECT_TRUE(c.closed_by_peer(5s));
}

// 200 clients connecting at once are all served.
TEST_F(Agent_Hostile, ConnectionBurstIsServed) {
  std::string text = request("POST", "/jsonrpc", {"Content-Type: application/json", token_header()},
                             PLATFORM_LIST);
  EXPECT_EQ(burst(agent_.port(), text, 200), 200);
}

// While 20 inventory calls wait on a slow CNware, the host's own methods
// answer at once: module handlers run on a pool of their own.
TEST_F(Agent_Hostile, HostMethodsAnswerWhileCNwareIsSlow) {
  sim_test::Sim_Process sim({"--task-delay-ms", "0"});
  sim_test::Client admin(sim);
  Object key = agent_.call("agent.pubkey", Value(Object()));
  std::string cipher, error;
  ASSERT_TRUE(corvanta::rsa_encrypt_base64(key.at("result").get_obj().at("public_key").get_str(),
                                           "Admin@123", cipher, &error))
      << error;
  Object platform{{"name", Value("lab")},
                  {"host", Value("127.0.0.1")},
                  {"port", Value(sim.port())},
                  {"ssl", Value(false)},
                  {"username", Value("admin")},
                  {"password", Value(cipher)},
                  {"storages", Value(json_spirit::Array())}};
  Object added = agent_.call("platform.add", Value(platform));
  ASSERT_EQ(Agent_Process::error_code(added), 0) << Agent_Process::error_message(added);
  std::string uuid = added.at("result").get_obj().at("uuid").get_str();

  Object slow{{"path", Value("/api/*")}, {"delayMs", Value(2000)}, {"count", Value(1000)}};
  ASSERT_EQ(admin.send("POST", "/sim/faults", Value(slow)).status, 200);
  std::atomic<int> finished{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 20; ++i)
    calls.emplace_back([&] {
      Object p{{"uuid", Value(uuid)},
               {"subtype", Value("inventory")},
               {"view", Value("hosts")},
               {"type", Value("HostSystem")},
               {"moid", Value("host-1")}};
      agent_.call("cnware.list", Value(p));
      ++finished;
    });
  std::this_thread::sleep_for(500ms);  // every call is waiting on CNware
  expect_answered([this] { return platform_list(); });
  EXPECT_LT(finished.load(), 20) << "the inventory calls were not held by CNware";
  admin.send("DELETE", "/sim/faults");
  for (auto& t : calls) t.join();
}

}  // namespace

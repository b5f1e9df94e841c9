// The command line against agents that answer badly: a tiny HTTP server in
// the test answers each method with a given status and body (garbage, wrong
// result types, missing fields, HTTP errors, empty bodies), and a listener
// that never answers. The command must end with exit 1 and a clear message,
// never with a signal.
#include "host/framework/rsa.h"
#include "json/json_spirit.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

using json_spirit::Object;
using json_spirit::Value;

namespace {

// An HTTP server answering POST /jsonrpc by method: a status and a body in
// which "$ID" stands for the request's id. Unknown methods get 404.
class Fake_Agent {
 public:
  // Reply the fake server sends for one method: the HTTP status and the body text. In that text
  // every "$ID" is replaced by the request's id before sending, so well-formed answers echo the id
  // the command line sent.
  struct Answer {
    int status;
    std::string body;
  };

  Fake_Agent() {
    server_.Post("/jsonrpc", [this](const httplib::Request& req, httplib::Response& res) {
      Value v;
      // id defaults to the JSON text null and method to empty when the body is not a JSON object.
      // The empty method then finds no answer and gets a 404.
      std::string method, id = "null";
      if (json_spirit::read(req.body, v) && v.type() == json_spirit::obj_type) {
        json_spirit::object_get(v.get_obj(), "method", method);
        auto it = v.get_obj().find("id");
        // The id is kept as JSON text, so a string id keeps its quotes when substituted into the
        // body.
        if (it != v.get_obj().end()) id = json_spirit::write(it->second);
      }
      // The handler runs on the server thread while the test thread swaps answers between cases,
      // so both sides take mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      auto a = answers_.find(method);
      if (a == answers_.end()) {
        res.status = 404;
        return;
      }
      std::string body = a->second.body;
      // Replaces every "$ID", not only the first. A body such as result("...") carries exactly
      // one.
      for (size_t at; (at = body.find("$ID")) != std::string::npos;) body.replace(at, 3, id);
      res.status = a->second.status;
      res.set_content(body, "application/json");
    });
    // Port is chosen by the OS on loopback before listening starts, so address() is valid as soon
    // as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Fake_Agent() {
    // stop() must come first; otherwise listen_after_bind() keeps running and join() never
    // returns.
    server_.stop();
    thread_.join();
  }

  // Replaces the whole map, so methods absent from the new case fall back to 404.
  void answers(std::map<std::string, Answer> a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = std::move(a);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  int port_ = 0;
};

std::string result(const std::string& json) {
  // Wraps a JSON value as a successful JSON-RPC 2.0 reply carrying the "$ID" placeholder, so it
  // answers whatever id was sent.
  return R"({"jsonrpc":"2.0","result":)" + json + R"(,"id":$ID})";
}

class CLI_Answers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test_support::Temp_Root("corvanta-cli-test");
    // Token file shared by every case: 64 'e' characters and a newline.
    ASSERT_TRUE(root_->write("api.token", std::string(64, 'e') + "\n"));
    json_spirit::Secure_String prv;
    std::string error;
    // Only the public PEM is kept for the fake agent.pubkey answer, so the command line can
    // encrypt the password it reads from stdin.
    ASSERT_TRUE(corvanta::rsa_generate_key_pair(2048, prv, *pem_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  // (exit code, stdout + stderr) of the command line against address.
  static std::pair<int, std::string> cli(const std::string& address, const std::string& args,
                                         const std::string& input = "") {
    test_support::Process_Options o;
    o.args = test_support::shell(std::string(CORVANTA_CLI_BIN) + " --agent " + address +
                                 " --token-file " + root_->file("api.token") + " " + args);
    // Text fed to the command's stdin; --password-stdin reads the password from it.
    o.input = input;
    o.err_to_out = true;
    auto r = test_support::run_command(o, std::chrono::seconds(60));
    return {r.exit_code, r.output};
  }

  static test_support::Temp_Root* root_;
  static std::string* pem_;
};

test_support::Temp_Root* CLI_Answers::root_ = nullptr;
std::string* CLI_Answers::pem_ = new std::string;

TEST_F(CLI_Answers, BadAnswersEndInAClearFailure) {
  using Answers = std::map<std::string, Fake_Agent::Answer>;
  // The stray 7 ahead of the lab record means the platform lookup must pass over a non-object
  // entry to reach cnware.query, as the later cases expect.
  const Fake_Agent::Answer lab = {200, result(R"({"platforms":[7,{"name":"lab","uuid":"u-1"}]})")};
  const Fake_Agent::Answer record = {200, result(R"({"uuid":"u-1","host":"h"})")};
  std::string pubkey_json;
  json_spirit::write(Value(Object{{"public_key", Value(*pem_)}}), pubkey_json);
  const Fake_Agent::Answer pubkey = {200, result(pubkey_json)};
  const std::string add = "platform add x --host h --user u --password-stdin";
  struct Case {
    const char* what;
    std::string args;
    Answers answers;
    std::string says;
  } cases[] = {
      {"garbage",
       "platform list",
       {{"platform.list", {200, "garbage"}}},
       "not JSON-RPC: the answer is not JSON (HTTP 200)"},
      {"empty body",
       "platform list",
       {{"platform.list", {200, ""}}},
       "not JSON-RPC: the answer is not JSON (HTTP 200)"},
      {"HTTP 500, empty", "platform list", {{"platform.list", {500, ""}}}, "(HTTP 500)"},
      {"HTTP 500, HTML",
       "platform list",
       {{"platform.list", {500, "<html>oops</html>"}}},
       "(HTTP 500)"},
      {"HTTP 500 with a result",
       "platform list",
       {{"platform.list", {500, result(R"({"platforms":[]})")}}},
       "HTTP status 500"},
      {"no handler", "platform list", {}, "(HTTP 404)"},
      {"HTTP 401",
       "platform list",
       {{"platform.list",
         {401, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"no"},"id":null})"}}},
       "refused the token in " + root_->file("api.token")},
      {"error without an id",
       "platform list",
       {{"platform.list", {200, R"({"jsonrpc":"2.0","error":{"code":-1,"message":"boom"}})"}}},
       "corvanta: boom"},
      {"error that is not an object",
       "platform list",
       {{"platform.list", {200, R"({"jsonrpc":"2.0","error":"boom","id":$ID})"}}},
       "neither result nor error"},
      {"another request's answer",
       "platform list",
       {{"platform.list", {200, R"({"jsonrpc":"2.0","result":{"platforms":[]},"id":999})"}}},
       "for another request"},
      {"an array", "platform list", {{"platform.list", {200, "[1,2]"}}}, "not a JSON object"},
      {"result a number",
       "platform list",
       {{"platform.list", {200, result("42")}}},
       "answer to platform.list is not as expected: the result is a number"},
      {"result an array",
       "--json platform list",
       {{"platform.list", {200, result("[]")}}},
       "the result is an array"},
      {"list missing",
       "platform list",
       {{"platform.list", {200, result("{}")}}},
       "\"platforms\" is missing"},
      {"list a string",
       "platform list",
       {{"platform.list", {200, result(R"({"platforms":"x"})")}}},
       "\"platforms\" is a string, not an array"},
      {"instances an object",
       "instances",
       {{"instance.probe", {200, result(R"({"instances":{}})")}}},
       "\"instances\" is an object, not an array"},
      {"removed a string",
       "platform remove x",
       {{"platform.remove", {200, result(R"("ok")")}}},
       "the result is a string"},
      {"removed without a name",
       "platform remove x",
       {{"platform.remove", {200, result("{}")}}},
       "\"name\" is missing"},
      {"platform list for a name",
       "ls lab",
       {{"platform.list", {200, result("null")}}},
       "the result is null"},
      {"record an array",
       "login-test lab",
       {{"platform.list", lab}, {"cnware.query", {200, result("[]")}}},
       "answer to cnware.query is not as expected: the result is an array"},
      {"login a string",
       "login-test lab",
       {{"platform.list", lab},
        {"cnware.query", record},
        {"cnware.login", {200, result(R"("yes")")}}},
       "answer to cnware.login is not as expected: the result is a string"},
      {"login without a version",
       "login-test lab",
       {{"platform.list", lab}, {"cnware.query", record}, {"cnware.login", {200, result("{}")}}},
       "\"version\" is missing"},
      {"items an object",
       "ls lab",
       {{"platform.list", lab}, {"cnware.list", {200, result(R"({"items":[]})")}}},
       "answer to cnware.list is not as expected: the result is an object"},
      {"search items null",
       "search lab VirtualMachine web",
       {{"platform.list", lab}, {"cnware.list", {200, result("null")}}},
       "the result is null"},
      {"public key a number",
       add,
       {{"agent.pubkey", {200, result("5")}}},
       "answer to agent.pubkey is not as expected: the result is a number"},
      {"public key not a string",
       add,
       {{"agent.pubkey", {200, result(R"({"public_key":42})")}}},
       "\"public_key\" is a number, not a string"},
      {"added without a uuid",
       add,
       {{"agent.pubkey", pubkey}, {"platform.add", {200, result("{}")}}},
       "answer to platform.add is not as expected: \"uuid\" is missing"},
      {"added a boolean",
       add,
       {{"agent.pubkey", pubkey}, {"platform.add", {200, result("true")}}},
       "the result is a boolean"},
  };
  // One server serves every case; only the answers change, so each case starts from its own map.
  Fake_Agent fake;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.answers(c.answers);
    // "secret\n" is passed to every case but is read only by the --password-stdin command line.
    auto [rc, out] = cli(fake.address(), c.args, "secret\n");
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("corvanta: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // Each bad answer must end in exit 1 with a "corvanta: " message naming the fault, and never
    // in an "internal error".
    EXPECT_EQ(out.find("internal error"), std::string::npos) << out;
  }
}

// A listener that takes connections and never answers: the command gives up
// after its time-out.
TEST_F(CLI_Answers, ASilentAgentTimesOut) {
  // Port 0 on loopback lets the kernel pick a free port, read back with getsockname below.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 16), 0);  // the kernel completes connections; none is read
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // --timeout 1 bounds the wait, so the expected message reports 1 s.
  auto [rc, out] = cli(address, "--timeout 1 platform list");
  // The socket stays open until the command has given up, so connections are accepted but never
  // answered instead of refused.
  close(fd);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(
      out.find("corvanta: the agent at " + address + " did not answer platform.list within 1 s"),
      std::string::npos)
      << out;

  // Malformed option values are usage errors with exit 2, unlike the exit 1 of a silent agent.
  struct Case {
    const char* args;
    const char* says;
  } usage[] = {{"--timeout 0 platform list", "--timeout needs whole seconds"},
               {"--timeout x platform list", "--timeout needs whole seconds"},
               {"--timeout", "--timeout needs whole seconds"},
               {"platform list --token-file", "--token-file needs FILE"}};
  for (auto& c : usage) {
    auto [urc, uout] = cli(address, c.args);
    EXPECT_EQ(urc, 2) << c.args << ": " << uout;
    EXPECT_NE(uout.find(c.says), std::string::npos) << c.args << ": " << uout;
  }
}

}  // namespace

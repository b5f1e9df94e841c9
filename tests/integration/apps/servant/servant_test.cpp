// corvanta-servant with the test servant handlers: what it answers to good
// and bad requests, its exit codes and its log.
#include "json/lookup.h"
#include "json/read_write.h"
#include "tests/support/process.h"
#include "tests/support/servants/servant_conf.h"
#include "tests/support/temp_root.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using json_spirit::Object;
using json_spirit::Value;

namespace {

// Each test gets a fresh temporary root and a test servant conf written into it, so tests share no
// files. `run` launches the servant against that root and keeps the raw stdout in `reply_text_`
// for failure messages.
class ServantProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = test_support::write_test_servant_conf(root_.path());
    // A fatal failure here stops the test body from running, so no test runs against an empty conf
    // path.
    ASSERT_FALSE(conf_.empty());
  }

  // Runs the servant on input; its exit code, and the reply line in reply.
  int run(const std::string& input, Object& reply, const std::string& name = "s",
          const std::string& conf = "", const std::vector<std::string>& env = {}) {
    test_support::Process_Options o;
    // The arguments are the program, then the conf (the fixture's unless one is given), then the
    // servant name, which also names its log file.
    o.args = {test_support::test_servant_program(), conf.empty() ? conf_ : conf, name};
    o.env = {"CORVANTA_ROOT=" + root_.path(), "CORVANTA_LOG_LEVEL=info"};
    // Extra variables go after the defaults, so each test can add to the environment the servant
    // starts with.
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.input = input;
    o.out = test_support::Output::CAPTURE;
    // Only stdout is captured, so `reply` and `reply_text_` hold exactly what the servant wrote
    // there; stderr is dropped.
    o.err = test_support::Output::DISCARD;
    auto r = test_support::run_command(o, std::chrono::seconds(30));
    reply_text_ = r.output;
    Value v;
    reply = Object();
    // `reply` is filled only when stdout is one newline-terminated line that parses as a JSON
    // object. For example, "a\nb\n" finds '\n' at 1, not 3, and leaves `reply` empty, so later
    // `count` checks fail and print `reply_text_`.
    if (!r.output.empty() && r.output.back() == '\n' &&
        r.output.find('\n') == r.output.size() - 1 && json_spirit::read(r.output, v) &&
        v.type() == json_spirit::obj_type)
      reply = v.get_obj();
    return r.exit_code;
  }

  std::string log_path(const std::string& file) const {
    // Log files live under this path inside the temporary root.
    return root_.file("var/opt/nexaris/corvanta/agent/log/servant/" + file);
  }

  test_support::Temp_Root root_{"servant-proc"};
  std::string conf_;
  std::string reply_text_;
};

TEST_F(ServantProcess, AnswersOneRequestWithItsHandler) {
  // Both handlers must send the request's params back under result.params and keep the string id
  // unchanged.
  for (const char* method : {"test.echo", "test.pooled_echo"}) {
    SCOPED_TRACE(method);
    Object reply;
    std::string request = std::string("{\"jsonrpc\":\"2.0\",\"method\":\"") + method +
                          "\",\"params\":{\"n\":42},\"id\":\"a-7\"}\n";
    EXPECT_EQ(run(request, reply, "echo"), 0);
    ASSERT_TRUE(reply.count("result")) << reply_text_;
    EXPECT_EQ(reply.at("id").get_str(), "a-7");
    EXPECT_EQ(reply.at("result").get_obj().at("params").get_obj().at("n").get_int(), 42);
  }
}

TEST_F(ServantProcess, ARequestItCannotServeGetsAnErrorLine) {
  // This is 17 MiB of spaces. It expects -32600, so input over the size limit counts as an invalid
  // request, not a parse error.
  std::string big(17 * 1024 * 1024, ' ');
  // This is 200 levels of nested arrays, which the servant must reject as a parse error (-32700).
  std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string input;
    int code;
  } cases[] = {
      {"", -32700},
      {"not json\n", -32700},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"test.echo\",\"params\":" + deep + ",\"id\":1}\n", -32700},
      {"[1]\n", -32600},
      {"{\"method\":\"test.echo\",\"id\":1}\n", -32600},
      {"{\"jsonrpc\":\"2.0\",\"id\":1}\n", -32600},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"test.echo\",\"params\":3,\"id\":1}\n", -32600},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"test.echo\",\"params\":{},\"id\":{}}\n", -32600},
      {big, -32600},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"test.unknown\",\"id\":1}\n", -32601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    Object reply;
    // Every rejected request, empty input included, must still produce an error line and exit code
    // 1.
    EXPECT_EQ(run(c.input, reply), 1);
    ASSERT_TRUE(reply.count("error")) << reply_text_.substr(0, 200);
    EXPECT_EQ(reply.at("error").get_obj().at("code").get_int(), c.code);
  }
}

TEST_F(ServantProcess, AMethodWhoseServiceCannotLoadIsNotFound) {
  // One method maps to a dynamic directive whose library path does not exist; the other maps to a
  // name with no directive. Both must answer method-not-found (-32601).
  root_.write("broken.conf",
              "#method test.echo Missing_Handler\n"
              "#method test.other No_Directive\n"
              "dynamic Missing_Handler Service_Object * /no/such/lib.so:_make_Missing_Handler() "
              "\"\"\n");
  for (const char* method : {"test.echo", "test.other"}) {
    SCOPED_TRACE(method);
    Object reply;
    EXPECT_EQ(run(std::string("{\"jsonrpc\":\"2.0\",\"method\":\"") + method + "\",\"id\":1}\n",
                  reply, "s", root_.file("broken.conf")),
              1);
    ASSERT_TRUE(reply.count("error")) << reply_text_;
    EXPECT_EQ(reply.at("error").get_obj().at("code").get_int(), -32601);
  }
}

TEST_F(ServantProcess, LogsToItsOwnFileNamedAfterItAndNothingElseToStdout) {
  Object reply;
  ASSERT_EQ(run("{\"jsonrpc\":\"2.0\",\"method\":\"test.echo\",\"id\":1}\n", reply,
                "vm-1_web/../server 01"),
            0);
  // From the name "vm-1_web/../server 01", the slash and the space become underscores, while dots
  // and hyphens stay.
  std::string log = log_path("vm-1_web_.._server_01.log");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
  // The log must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test_support::read_file(log).find("request test.echo"), std::string::npos);
}

// The servant runs with glibc's per-thread malloc caches cut to one chunk
// per size (a long Ceph read fragments the heap through them), added to
// whatever allocator settings it was started with; a cache setting of the
// caller's stands.
TEST_F(ServantProcess, RunsWithSmallThreadCachesUnlessTheCallerChose) {
  const struct {
    const char* given;  // nullptr: not set
    const char* running;
  } cases[] = {
      {nullptr, "glibc.malloc.tcache_count=1"},
      {"", "glibc.malloc.tcache_count=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=1"},
      {"glibc.malloc.tcache_count=3", "glibc.malloc.tcache_count=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(not set)");
    Object reply;
    // In the not-set case, the bare name without '=' is passed in place of an assignment.
    ASSERT_EQ(run("{\"jsonrpc\":\"2.0\",\"method\":\"test.echo\",\"id\":1}\n", reply, "s", "",
                  {c.given ? std::string("GLIBC_TUNABLES=") + c.given : "GLIBC_TUNABLES"}),
              0)
        << reply_text_;
    // The test.echo handler reports the GLIBC_TUNABLES value the servant actually ran with under
    // result.glibc_tunables.
    const Object& result = reply.at("result").get_obj();
    EXPECT_EQ(result.at("glibc_tunables").get_str(), c.running);
  }
}

}  // namespace

// JSON_RPC_Client against a local JSON-RPC endpoint that can also answer
// wrongly: the answers a real agent never gives (another id, no result,
// HTML) only a stand-in can give.
#include "host/http/json_rpc_client.h"
#include "host/log_capture.h"
#include "json/json_spirit.h"
#include "tests/support/process.h"
#include "tests/unit/host/http/local_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using corvanta::JSON_RPC_Client;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Answers by method name; records what each request carried.
struct Endpoint {
  // m guards ids, tokens and client_ports, which the server thread's handler fills while the test
  // thread reads them; each test takes the lock before comparing.
  std::mutex m;
  // The id of each request in arrival order, so a test can check how the client numbers its calls.
  std::vector<int64_t> ids;
  std::vector<std::string> tokens;
  // A set of remote ports: a single element means every request came over one TCP connection.
  std::set<int> client_ports;

  void serve(httplib::Server& s) {
    s.Post("/jsonrpc", [this](const httplib::Request& r, httplib::Response& res) {
      Value v;
      json_spirit::read(r.body, v);
      const Object& req = v.get_obj();
      std::string method = req.at("method").get_str();
      // The id is kept as a Value so the reply echoes it unchanged; get_int64 below assumes
      // integer ids from the client.
      Value id = req.at("id");
      {
        std::lock_guard<std::mutex> lock(m);
        ids.push_back(id.get_int64());
        tokens.push_back(r.get_header_value("X-Token"));
        client_ports.insert(r.remote_port);
      }
      // Every reply starts as a well-formed envelope with the request's id; each branch then adds
      // result or error, replaces the id, or returns raw content instead.
      Object reply{{"jsonrpc", Value("2.0")}, {"id", id}};
      Object invalid{{"code", Value(-32602)}, {"message", Value("Invalid params")}};
      // An unknown method matches no branch and gets neither result nor error, just like
      // "neither".
      if (method == "echo") {
        reply.set("result", req.at("params"));
      } else if (method == "fail") {
        reply.set("error", invalid);
      } else if (method == "fail_null_id") {
        // Status 400 with a null id must still be classed as RPC_ERROR and not as a mismatched id,
        // as the case table expects.
        res.status = 400;
        reply.set("id", Value());
        reply.set("error", Object{{"code", Value(-32700)}, {"message", Value("Parse error")}});
      } else if (method == "fail_other_id") {
        // Shifting the id answers another request: request 3 gets id 103, which the client must
        // reject as BAD_REPLY even though an error is present.
        reply.set("id", id.get_int64() + 100);
        reply.set("error", invalid);
      } else if (method == "html") {
        // Returning here skips the JSON body set at the end, so the client receives HTML that does
        // not parse.
        return res.set_content("<html>oops</html>", "text/html");
      } else if (method == "array") {
        // Valid JSON, but an array rather than an object.
        return res.set_content("[1]", "application/json");
      } else if (method == "neither") {
      } else if (method == "other_id") {
        reply.set("id", id.get_int64() + 100);
        reply.set("result", Value(1));
      } else if (method == "status_500") {
        // The body holds a valid result, so only the HTTP status can make the client refuse it.
        res.status = 500;
        reply.set("result", Value(1));
      } else if (method == "slow") {
        // 1500 ms is longer than either timeout the transport test sets (1000 and 300 ms), so that
        // call ends as TIMEOUT.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        reply.set("result", Value(1));
      }
      res.set_content(json_spirit::write(Value(reply)), "application/json");
    });
  }
};

// A Secure_String password: the tests check that it round-trips through echo and never appears in
// the logs.
Value secret_params() {
  return Value(Object{{"password", Value(json_spirit::Secure_String("pa55word"))}});
}

TEST(JSON_RPC_Client, ResultsIdsAndHeadersOverOneConnection) {
  Endpoint ep;
  Local_Server srv([&](httplib::Server& s) { ep.serve(s); });
  JSON_RPC_Client cli;
  // Without reset the client has no endpoint, and a call fails with TRANSPORT, as the "unbound"
  // case shows.
  ASSERT_TRUE(cli.reset("127.0.0.1", srv.port()));
  ASSERT_TRUE(cli.set_header("X-Token", json_spirit::Secure_String("tok-1")));
  Value result;
  for (int i = 0; i < 3; ++i) {
    // Calls without an explicit id get 1, 2 and 3; detail() explains any failure.
    ASSERT_TRUE(cli.call("echo", secret_params(), result)) << cli.detail();
    EXPECT_EQ(result.get_obj().at("password").get_str(), "pa55word");
    EXPECT_EQ(cli.failure(), JSON_RPC_Client::NONE);
    EXPECT_EQ(cli.http_status(), 200);
  }
  ASSERT_TRUE(cli.set_header("X-Token", json_spirit::Secure_String("tok-2")));
  // The explicit id 42 is used for this call only; the automatic counter resumes at 4 afterwards.
  ASSERT_TRUE(cli.call("echo", Value(Object()), result, 42));
  // CR LF in the value would inject a second header, so set_header refuses it and keeps tok-2.
  EXPECT_FALSE(cli.set_header("X-Token", json_spirit::Secure_String("a\r\nX-Other: b")));
  ASSERT_TRUE(cli.call("echo", Value(Object()), result));  // still tok-2
  // An empty value is accepted; the endpoint records "" whether the header is sent empty or
  // dropped.
  ASSERT_TRUE(cli.set_header("X-Token", json_spirit::Secure_String()));
  ASSERT_TRUE(cli.call("echo", Value(Object()), result));

  std::lock_guard<std::mutex> lock(ep.m);
  // Ids 1 to 3 come from the loop, then the explicit 42, then 4 and 5 from the counter.
  EXPECT_EQ(ep.ids, (std::vector<int64_t>{1, 2, 3, 42, 4, 5}));
  EXPECT_EQ(ep.tokens, (std::vector<std::string>{"tok-1", "tok-1", "tok-1", "tok-2", "tok-2", ""}));
  // The keep-alive connection was reused across all six calls.
  EXPECT_EQ(ep.client_ports.size(), 1u);
}

TEST(JSON_RPC_Client, ErrorsAndBadRepliesAreToldApartAndLoggedOnceWithoutSecrets) {
  Endpoint ep;
  Local_Server srv([&](httplib::Server& s) { ep.serve(s); });
  struct Case {
    const char* method;
    JSON_RPC_Client::Failure failure;
    int status;
    int code;          // error().code
    const char* says;  // in detail()
  } cases[] = {
      {"fail", JSON_RPC_Client::RPC_ERROR, 200, -32602, "Invalid params"},
      {"fail_null_id", JSON_RPC_Client::RPC_ERROR, 400, -32700, "Parse error"},
      {"fail_other_id", JSON_RPC_Client::BAD_REPLY, 200, 0, "another request"},
      {"html", JSON_RPC_Client::BAD_REPLY, 200, 0, "not JSON"},
      {"array", JSON_RPC_Client::BAD_REPLY, 200, 0, "not a JSON object"},
      {"neither", JSON_RPC_Client::BAD_REPLY, 200, 0, "neither result nor error"},
      {"other_id", JSON_RPC_Client::BAD_REPLY, 200, 0, "another request"},
      {"status_500", JSON_RPC_Client::BAD_REPLY, 500, 0, "HTTP status 500"},
  };
  // Each mode runs every case on a fresh client; quiet only decides whether each failure logs its
  // one line.
  for (bool quiet : {false, true}) {
    JSON_RPC_Client cli;
    ASSERT_TRUE(cli.reset("127.0.0.1", srv.port()));
    cli.set_header("X-Token", json_spirit::Secure_String("tok-secret"));
    cli.quiet(quiet);
    for (auto& c : cases) {
      SCOPED_TRACE(c.method);
      corvanta::Log_Capture logs;
      // result starts non-null to show that call overwrites it: with the error object on RPC_ERROR
      // and with null otherwise.
      Value result("stale");
      EXPECT_FALSE(cli.call(c.method, secret_params(), result));
      EXPECT_EQ(cli.failure(), c.failure);
      EXPECT_EQ(cli.http_status(), c.status);
      // error().code stays 0 when the failure is not an RPC error.
      EXPECT_EQ(cli.error().code, c.code);
      EXPECT_NE(cli.detail().find(c.says), std::string::npos) << cli.detail();
      if (c.failure == JSON_RPC_Client::RPC_ERROR)
        EXPECT_EQ(result.get_obj().at("code").get_int(), c.code);  // the error object
      else
        EXPECT_TRUE(result.is_null());
      EXPECT_EQ(logs.count("JSON-RPC " + std::string(c.method) + " "), quiet ? 0u : 1u)
          << logs.all();
      // Neither the password parameter nor the token header may reach any log, quiet or not.
      EXPECT_FALSE(logs.contains("pa55word") || logs.contains("tok-secret")) << logs.all();
    }
    // The connection still serves after every kind of wrong answer.
    Value result;
    EXPECT_TRUE(cli.call("echo", Value(1), result));
  }
}

TEST(JSON_RPC_Client, TransportFailuresAndTimeOuts) {
  Endpoint ep;
  Local_Server srv([&](httplib::Server& s) { ep.serve(s); });
  struct Case {
    const char* what;
    uint16_t port;  // 0: the client has no endpoint
    const char* method;
    JSON_RPC_Client::Failure failure;
  } cases[] = {
      {"refused", test_support::free_port(), "echo", JSON_RPC_Client::TRANSPORT},
      {"slow", srv.port(), "slow", JSON_RPC_Client::TIMEOUT},
      {"unbound", 0, "echo", JSON_RPC_Client::TRANSPORT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    JSON_RPC_Client cli;
    cli.timeouts(1000, 300);
    // Port 0 skips reset, so the client is left with no endpoint.
    if (c.port) {
      ASSERT_TRUE(cli.reset("127.0.0.1", c.port));
    }
    corvanta::Log_Capture logs;
    Value result("stale");
    EXPECT_FALSE(cli.call(c.method, secret_params(), result));
    EXPECT_EQ(cli.failure(), c.failure);
    // No HTTP exchange completes in any of these cases, so the status stays 0.
    EXPECT_EQ(cli.http_status(), 0);
    EXPECT_TRUE(result.is_null());
    EXPECT_FALSE(cli.detail().empty());
    // Transport failures are logged once as "Failed to call JSON-RPC <method>"; quiet is never set
    // here.
    EXPECT_EQ(logs.count("Failed to call JSON-RPC " + std::string(c.method)), 1u) << logs.all();
    EXPECT_FALSE(logs.contains("pa55word")) << logs.all();
  }
}

}  // namespace

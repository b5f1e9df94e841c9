#include "host/framework/json_rpc.h"
#include "host/framework/service_loader.h"
#include "host/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace corvanta;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// A pool handler whose requests wait until released.
class Gate_Handler : public JSON_RPC_Thread_Pool_Handler_Impl {
 public:
  explicit Gate_Handler(Mode mode, int rc = 0) : JSON_RPC_Thread_Pool_Handler_Impl(mode), rc_(rc) {}
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    {
      std::unique_lock<std::mutex> lock(m_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    if (rc_ != 0) return rc_;
    JSON_RPC_Response r(request);
    r.result() = "done";
    return channel->send(r);
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(m_);
    return started_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
  int rc_;
};

JSON_RPC_Object_Ptr request(int id, const char* password = "c1pher") {
  Object params;
  params.set("password", password);
  Object o;
  o.set("jsonrpc", "2.0");
  o.set("method", "m");
  o.set("params", std::move(params));
  o.set("id", id);
  return std::make_shared<const Object>(std::move(o));
}

}  // namespace

TEST(JSONRPCPool, WithoutAPoolNothingIsQueued) {
  JSON_RPC_Thread_Pool::close();
  Log_Capture logs;
  Gate_Handler h(JSON_RPC_Thread_Pool_Handler_Impl::RAW);
  EXPECT_EQ(h.handle(std::make_shared<Sync_JSON_RPC_Channel>(), request(1)), -1);
  EXPECT_TRUE(logs.contains("Unexpected error in"));
  EXPECT_TRUE(logs.contains("pool_ is NULL:\n"));
}

TEST(JSONRPCPool, AFullQueueRefusesAfterTheTimeLimitWithoutLoggingSecrets) {
  ASSERT_EQ(JSON_RPC_Thread_Pool::open(1, 1), 0);
  Gate_Handler h(JSON_RPC_Thread_Pool_Handler_Impl::RAW);
  h.time_limit(ACE_Time_Value(0, 50 * 1000));
  auto c1 = std::make_shared<Sync_JSON_RPC_Channel>();
  auto c2 = std::make_shared<Sync_JSON_RPC_Channel>();
  ASSERT_EQ(h.handle(c1, request(1)), 0);  // runs and waits at the gate
  h.wait_started(1);
  ASSERT_EQ(h.handle(c2, request(2)), 0);  // fills the queue
  Log_Capture logs;
  EXPECT_EQ(h.handle(std::make_shared<Sync_JSON_RPC_Channel>(), request(3, "topsecret")), -1);
  EXPECT_TRUE(logs.contains("Failed to schedule task, errno="));
  EXPECT_TRUE(logs.contains("Failed to schedule handling of JSON-RPC {"));
  EXPECT_TRUE(logs.contains("into thread pool queue.\n"));
  EXPECT_FALSE(logs.contains("topsecret"));
  h.release();
  Object reply;
  ASSERT_TRUE(c1->wait(reply, std::chrono::seconds(10)));
  EXPECT_EQ(reply.at("result").get_str(), "done");
  ASSERT_TRUE(c2->wait(reply, std::chrono::seconds(10)));
  EXPECT_EQ(reply.at("id").get_int(), 2);
  JSON_RPC_Thread_Pool::close();
}

TEST(JSONRPCPool, ModeRSPAnswersForAFailedHandler) {
  ASSERT_EQ(JSON_RPC_Thread_Pool::open(2, 8), 0);
  for (auto mode :
       {JSON_RPC_Thread_Pool_Handler_Impl::RAW, JSON_RPC_Thread_Pool_Handler_Impl::RSP}) {
    Gate_Handler h(mode, -1);
    h.release();
    auto ch = std::make_shared<Sync_JSON_RPC_Channel>();
    ASSERT_EQ(h.handle(ch, request(7)), 0);
    Object reply;
    bool got = ch->wait(reply, std::chrono::milliseconds(
                                   mode == JSON_RPC_Thread_Pool_Handler_Impl::RSP ? 10000 : 300));
    if (mode == JSON_RPC_Thread_Pool_Handler_Impl::RAW) {
      EXPECT_FALSE(got);  // a RAW handler answers itself or not at all
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(reply.at("error").get_obj().at("code").get_int(), JSON_RPC_INTERNAL_ERROR);
      EXPECT_EQ(reply.at("id").get_int(), 7);
    }
  }
  JSON_RPC_Thread_Pool::close();
}

TEST(JSONRPCChannel, SendsOneReplyOnly) {
  Sync_JSON_RPC_Channel ch;
  EXPECT_EQ(ch.send_error(JSON_RPC_INVALID_PARAMS, Value("a"), "Invalid params", nullptr), 0);
  EXPECT_EQ(ch.send_error(JSON_RPC_INTERNAL_ERROR, Value("a"), "late", nullptr), -1);
  Object reply;
  ASSERT_TRUE(ch.wait(reply, std::chrono::seconds(1)));
  const Object& err = reply.at("error").get_obj();
  EXPECT_EQ(err.at("code").get_int(), -32602);
  EXPECT_EQ(err.at("message").get_str(), "Invalid params");
  EXPECT_EQ(err.count("data"), 0u);
  EXPECT_EQ(reply.at("jsonrpc").get_str(), "2.0");
}

// A request still queued when its requester stops waiting (drops the
// channel) is dropped by the pool thread that takes it up: the handler never
// runs it and nothing is answered, not even by an RSP handler.
TEST(JSONRPCChannel, AQueuedRequestOfARequesterThatLeftIsDropped) {
  ASSERT_EQ(JSON_RPC_Thread_Pool::open(1, 8), 0);
  Gate_Handler h(JSON_RPC_Thread_Pool_Handler_Impl::RSP, -1);
  auto first = std::make_shared<Sync_JSON_RPC_Channel>();
  ASSERT_EQ(h.handle(first, request(1)), 0);
  h.wait_started(1);  // the only worker is busy
  auto second = std::make_shared<Sync_JSON_RPC_Channel>();
  ASSERT_EQ(h.handle(second, request(2)), 0);
  JSON_RPC_Channel_Weak watch = second;
  second.reset();  // the requester gives up
  EXPECT_TRUE(watch.expired());
  Log_Capture logs;
  h.release();
  Object reply;
  ASSERT_TRUE(first->wait(reply, std::chrono::seconds(10)));  // RSP answered the failure
  EXPECT_EQ(reply.at("error").get_obj().at("code").get_int(), JSON_RPC_INTERNAL_ERROR);
  JSON_RPC_Thread_Pool::close();  // runs what was queued
  EXPECT_EQ(h.started(), 1);
  EXPECT_TRUE(logs.contains("Abort handling JSON-RPC request, requester has gone.\n", LM_ERROR));
}

namespace {

// Answers unless the requester has gone; a long one checks on the way.
class Patient_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    ++ran;
    for (int i = 0; i < steps; ++i) {
      if (channel->requester_gone()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    JSON_RPC_Response r(request);
    r.result() = "done";
    return channel->send(r);
  }
  std::atomic<int> ran{0};
  int steps = 0;
};

}  // namespace

// A channel that knows its requester has gone (the HTTP client closed the
// connection) makes handlers drop the request, a waiting requester stop
// waiting, and later replies go nowhere.
TEST(JSONRPCChannel, AChannelTellsWhenItsRequesterHasGone) {
  std::atomic<bool> gone{true};
  Patient_Handler h;
  auto ch = std::make_shared<Sync_JSON_RPC_Channel>([&] { return gone.load(); });
  Log_Capture logs;
  EXPECT_EQ(h.handle(ch, request(1)), -1);
  EXPECT_EQ(h.ran, 0);
  EXPECT_TRUE(logs.contains("Abort handling JSON-RPC request, requester has gone.\n", LM_ERROR));
  EXPECT_EQ(lock_requester(ch), nullptr);

  gone = false;
  EXPECT_EQ(lock_requester(ch), ch);
  EXPECT_EQ(h.handle(ch, request(2)), 0);
  Object reply;
  ASSERT_TRUE(ch->wait(reply, std::chrono::seconds(5)));
  EXPECT_EQ(reply.at("id").get_int(), 2);

  // The requester leaves while a long handler runs: the waiter returns well
  // before its limit and the handler stops on its next check.
  auto ch2 = std::make_shared<Sync_JSON_RPC_Channel>([&] { return gone.load(); });
  h.steps = 3000;
  std::thread worker([&] { EXPECT_EQ(h.handle(ch2, request(3)), -1); });
  std::thread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = true;
  });
  EXPECT_FALSE(ch2->wait(reply, std::chrono::minutes(5)));
  ch2->abandon();
  leaver.join();
  worker.join();
  EXPECT_FALSE(ch2->replied());

  // Abandoned by its waiter, a channel refuses the late reply.
  auto ch3 = std::make_shared<Sync_JSON_RPC_Channel>();
  EXPECT_FALSE(ch3->requester_gone());
  ch3->abandon();
  EXPECT_TRUE(ch3->requester_gone());
  EXPECT_EQ(ch3->send_error(JSON_RPC_INTERNAL_ERROR, Value(1), "late", nullptr), -1);
}

TEST(ServiceLoader, ReportsWhyADirectiveFailed) {
  struct Case {
    std::string directive, reason;
  } cases[] = {
      {"dynamic X Service_Object * libcorvanta_no_such_lib:_make_X() \"\"", "not found"},
      {"dynamic X Service_Object * /nonexistent/libx.so:_make_X() \"\"", "cannot load"},
      {"nonsense", "not understood"},
  };
  if (const char* bin = getenv("CORVANTA_BINARY_DIR"))
    cases[2] = {std::string("dynamic X Service_Object * ") + bin +
                    "/json/libcorvanta_json.so:_make_X() \"\"",
                "symbol _make_X not found"};
  for (auto& c : cases) {
    Log_Capture logs;
    std::string why;
    EXPECT_FALSE(Service_Loader::load_directive(c.directive, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.directive << " -> " << why;
    EXPECT_TRUE(logs.contains("Failed to load service directive")) << c.directive;
    EXPECT_EQ(Service_Loader::find("X"), nullptr);
  }
}

TEST(JSONRPCRedaction, SecretsAreMaskedWhereverTheyAre) {
  // Each value under its key, nested in an object and an array.
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {
      {"password", true},   {"ceph_password", true}, {"Password", true},  {"secret", true},
      {"access_key", true}, {"accessKey", true},     {"key", true},       {"api_token", true},
      {"session_id", true}, {"keys", false},         {"keyboard", false}, {"name", false},
      {"monkey_id", false}, {"host", false},
  };
  for (const auto& c : cases) {
    Object inner;
    inner.set(c.key, "v4lue-of-" + std::string(c.key));
    Object outer;
    outer.set("list", json_spirit::Array{Value(inner)});
    outer.set("obj", inner);
    std::string text = redacted_json_text(Value(outer));
    EXPECT_EQ(text.find("v4lue-of-") == std::string::npos, c.secret) << c.key << ": " << text;
  }
  // A secure string is masked whatever its key.
  Object o;
  o.set("login", json_spirit::Secure_String("s3cure"));
  EXPECT_EQ(redacted_json_text(Value(o)).find("s3cure"), std::string::npos);
}

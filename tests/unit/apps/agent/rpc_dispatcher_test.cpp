// The dispatcher and a requester that goes away: it stops waiting, the
// handler at work sees the requester gone through its weak channel, and a
// request still queued is dropped without running.
#include "apps/agent/rpc_dispatcher.h"

#include "host/log_capture.h"
#include "json/json_spirit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace corvanta;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// A pool handler that works until its requester has gone (or 30 s pass).
class Until_Gone_Handler : public JSON_RPC_Thread_Pool_Handler_Impl {
 public:
  Until_Gone_Handler() : JSON_RPC_Thread_Pool_Handler_Impl(RSP) {}
  int handle_object(const JSON_RPC_Channel_Weak& channel, const Object& object) override {
    ++started;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      JSON_RPC_Channel_Ptr ch = lock_requester(channel);
      if (!ch) {
        ++saw_gone;
        return -1;
      }
      if (ch->replied()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return JSON_RPC_Thread_Pool_Handler_Impl::handle_object(channel, object);
  }
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    JSON_RPC_Response r(request);
    r.result() = "finished";
    return channel->send(r);
  }
  std::atomic<int> started{0}, saw_gone{0};
};

std::string body(int id) {
  return R"({"jsonrpc":"2.0","method":"work","id":)" + std::to_string(id) + "}";
}

}  // namespace

TEST(RPC_Dispatcher, ARequesterThatLeavesIsNoLongerServed) {
  ASSERT_EQ(JSON_RPC_Thread_Pool::open(1, 8), 0);
  Until_Gone_Handler h;
  RPC_Dispatcher d;
  d.add("work", &h);

  std::atomic<bool> first_gone{false};
  std::thread first([&] { d.handle_body(body(1), [&] { return first_gone.load(); }); });
  while (h.started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // A second request queues behind the first on the only worker; its client
  // leaves before a worker is free.
  std::atomic<bool> second_gone{false};
  std::string second_reply = "unset";
  std::thread second(
      [&] { second_reply = d.handle_body(body(2), [&] { return second_gone.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Log_Capture logs;
  second_gone = true;
  second.join();  // the dispatcher stopped waiting for it
  EXPECT_TRUE(logs.contains("JSON-RPC work: the requester has gone", LM_WARNING));

  first_gone = true;  // now the first client leaves too
  first.join();
  JSON_RPC_Thread_Pool::close();
  EXPECT_EQ(h.started, 2);   // the second reached the handler only after its client left...
  EXPECT_EQ(h.saw_gone, 2);  // ...and both saw their requester gone
}

// A client that stays gets the answer of a handler slower than the
// dispatcher's checks for a gone requester.
TEST(RPC_Dispatcher, ARequesterThatStaysGetsItsAnswer) {
  ASSERT_EQ(JSON_RPC_Thread_Pool::open(1, 8), 0);
  class Slow : public JSON_RPC_Thread_Pool_Handler_Impl {
   public:
    Slow() : JSON_RPC_Thread_Pool_Handler_Impl(RSP) {}
    int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(350));
      JSON_RPC_Response r(request);
      r.result() = "finished";
      return channel->send(r);
    }
  } slow;
  RPC_Dispatcher d;
  d.add("work", &slow);
  std::atomic<int> checks{0};
  std::string reply = d.handle_body(body(3), [&] { return ++checks, false; });
  Value v = json_spirit::read_or_throw(reply);
  EXPECT_EQ(v.get_obj().at("result").get_str(), "finished");
  EXPECT_EQ(v.get_obj().at("id").get_int(), 3);
  EXPECT_GT(checks, 0);
  JSON_RPC_Thread_Pool::close();
}

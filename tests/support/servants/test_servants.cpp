// Servant handlers for tests, loaded by corvanta-servant from a test svc.conf
// (servant_conf.h writes one). Each answers one request with a result object
// {"code": 0|1|2, ...} and the times it ran, so tests can see what overlapped:
//   test.echo           {"code": params "code" or 0, "params", "pid", "start_us", "end_us"}
//   test.pooled_echo    the same, answered on a thread of the JSON-RPC pool
//   test.sleep          sleeps params "seconds" (default 1) in small steps; ends early
//                       with code 1 and "canceled": true once the job activity record
//                       of params "def_id" reads CANCELING, CANCELED or ABORTING
//   test.fail           {"code": 1}
//   test.fail_then_retry  adds 1 to the count in the file params "counter"; code 2
//                       while the count is at most params "failures", then 0
//   test.crash          SIGKILLs its own process
//   test.hang           never answers
//   test.garbage        writes params "text" (default "garbage") and a line end
//                       to standard output and exits
//   test.silent         exits without a reply
// Times are microseconds since the epoch (CLOCK_REALTIME, comparable across
// processes).
#include "host/framework/job_activity.h"
#include "host/framework/json_rpc.h"
#include "host/log.h"
#include "json/lookup.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <ace/Service_Config.h>
#include <ace/Service_Object.h>

namespace {

using corvanta::JSON_RPC_Channel;
using corvanta::JSON_RPC_Handler;
using json_spirit::Object;
using json_spirit::Value;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const Object& params_of(const Object& request) {
  static const Object empty;
  const Object* p = json_spirit::object_get_object(request, "params");
  return p ? *p : empty;
}

int answer(JSON_RPC_Channel* channel, const Object& request, Object result) {
  corvanta::JSON_RPC_Response response(request);
  result.set("pid", static_cast<int64_t>(getpid()));
  response.result() = Value(std::move(result));
  return channel->send(response);
}

class Test_Echo_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    int64_t start = now_us();
    const Object& p = params_of(request);
    int code = 0;
    json_spirit::object_get(p, "code", code);
    Object r;
    r.set("code", code);
    r.set("params", p);
    const char* tunables = getenv("GLIBC_TUNABLES");
    r.set("glibc_tunables", tunables ? tunables : "");
    r.set("start_us", start);
    r.set("end_us", now_us());
    return answer(channel, request, std::move(r));
  }
};

class Test_Sleep_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    int64_t start = now_us();
    const Object& p = params_of(request);
    double seconds = 1;
    json_spirit::object_get(p, "seconds", seconds);
    std::string def_id;
    corvanta::Job_Activity_Handle activity;
    if (json_spirit::object_get(p, "def_id", def_id) &&
        activity.open(def_id, false, true, 0750) != 0)
      VLOG_WARNING("No job activity record for %s\n", def_id.c_str());
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool canceled = false;
    while (std::chrono::steady_clock::now() < end) {
      if (activity) {
        int32_t state = __atomic_load_n(&activity->state, __ATOMIC_RELAXED);
        if (state == corvanta::JOB_STATE_CANCELING || state == corvanta::JOB_STATE_CANCELED ||
            state == corvanta::JOB_STATE_ABORTING) {
          canceled = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Object r;
    r.set("code", canceled ? 1 : 0);
    r.set("canceled", canceled);
    r.set("params", p);
    r.set("start_us", start);
    r.set("end_us", now_us());
    return answer(channel, request, std::move(r));
  }
};

// test.echo's answer from a worker thread of the servant's JSON-RPC pool.
class Test_Pooled_Echo_Handler : public corvanta::JSON_RPC_Thread_Pool_Handler_Impl {
 public:
  Test_Pooled_Echo_Handler() : JSON_RPC_Thread_Pool_Handler_Impl(RSP) {}
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    return echo_.handle_request(channel, request);
  }

 private:
  Test_Echo_Handler echo_;
};

class Test_Fail_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    Object r;
    r.set("code", 1);
    r.set("start_us", now_us());
    return answer(channel, request, std::move(r));
  }
};

class Test_Fail_Then_Retry_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel* channel, const Object& request) override {
    const Object& p = params_of(request);
    std::string counter;
    int failures = 1;
    if (!json_spirit::object_get(p, "counter", counter))
      return channel->send_error(corvanta::JSON_RPC_INVALID_PARAMS, corvanta::json_rpc_id(request),
                                 "Invalid params: no \"counter\"", nullptr);
    json_spirit::object_get(p, "failures", failures);
    int count = 0;
    {
      std::ifstream in(counter);
      in >> count;
    }
    ++count;
    {
      std::ofstream out(counter, std::ios::trunc);
      out << count << "\n";
    }
    Object r;
    r.set("code", count <= failures ? 2 : 0);
    r.set("try", count);
    r.set("start_us", now_us());
    return answer(channel, request, std::move(r));
  }
};

class Test_Crash_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel*, const Object&) override {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
};

class Test_Hang_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel*, const Object&) override {
    for (;;) pause();
  }
};

class Test_Garbage_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel*, const Object& request) override {
    std::string text = "garbage";
    json_spirit::object_get(params_of(request), "text", text);
    text += "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
};

class Test_Silent_Handler : public JSON_RPC_Handler {
 public:
  int handle_request(JSON_RPC_Channel*, const Object&) override { _exit(0); }
};

}  // namespace

#define TEST_SERVANT_FACTORY(NAME)                                                        \
  extern "C" void _gobble_##NAME(void* p) {                                               \
    delete static_cast<ACE_Service_Object*>(p);                                           \
  }                                                                                       \
  extern "C" ACE_Service_Object* _make_##NAME(ACE_Service_Object_Exterminator* gobbler) { \
    if (gobbler) *gobbler = _gobble_##NAME;                                               \
    return new NAME;                                                                      \
  }

TEST_SERVANT_FACTORY(Test_Echo_Handler)
TEST_SERVANT_FACTORY(Test_Pooled_Echo_Handler)
TEST_SERVANT_FACTORY(Test_Sleep_Handler)
TEST_SERVANT_FACTORY(Test_Fail_Handler)
TEST_SERVANT_FACTORY(Test_Fail_Then_Retry_Handler)
TEST_SERVANT_FACTORY(Test_Crash_Handler)
TEST_SERVANT_FACTORY(Test_Hang_Handler)
TEST_SERVANT_FACTORY(Test_Garbage_Handler)
TEST_SERVANT_FACTORY(Test_Silent_Handler)

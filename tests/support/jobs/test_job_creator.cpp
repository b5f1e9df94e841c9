// Test_Job_Creator: a job creator service for tests, loaded by the agent from
// a test svc.conf and named in agent.conf ("job_creator"). Its jobs (of any
// type) run on the host's default job thread and do what their options say:
//   "alerts":   [{"level", "code", "flags", "params"}, ...] filed at the start
//   "machines": N machines reported through the progress list (PENDING at
//               the start, COMPLETED at the end)
//   "seconds":  how long the run works (ends early once cancelled)
//   "result":   a value set as the result "test"
//   "outcome":  "success" (default), "failure" or "none" (the run reports
//               no outcome)
//   "show_source": the result "source" tells the source's id and name and
//               whether the test source parser made it
// The library also has parser creator services (Test_Source_Parser_Creator,
// Test_Options_Parser_Creator) that a test loads under the module's parser
// names: they keep the text's value and refuse a top-level key "refuse".
#include "host/framework/job.h"
#include "host/framework/yajl_handler.h"
#include "host/log.h"
#include "json/lookup.h"

#include <ace/Service_Config.h>
#include <ace/Time_Value.h>

#include <chrono>
#include <new>
#include <string>

namespace {

using corvanta::Job;
using corvanta::Job_Event_Handler;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

// A source parsed by the test source parser.
class Parsed_Source : public corvanta::Job_Source_Value {
 public:
  using Job_Source_Value::Job_Source_Value;
};

// Builds the value; refuses a top-level key "refuse".
template <bool SOURCE>
class Test_Parser : public corvanta::JSON_Parser, public corvanta::Job_Part_Parser {
 public:
  Test_Parser() { result(value_); }
  bool handle_map_key_i(std::string_view key) override {
    if (levels() == 1 && key == "refuse") return stop("the test parser refuses this text");
    return JSON_Parser::handle_map_key_i(key);
  }
  corvanta::Job_Source_Ptr job_source() override {
    if (!SOURCE || !done()) return nullptr;
    return std::make_shared<Parsed_Source>(value_);
  }
  corvanta::Job_Options_Ptr job_options() override {
    if (SOURCE || !done()) return nullptr;
    return std::make_shared<corvanta::Job_Options_Value>(value_);
  }

 private:
  Value value_;
};

template <bool SOURCE>
class Test_Parser_Creator : public corvanta::Object_Creator_T<corvanta::YAJL_Handler> {
 public:
  corvanta::YAJL_Handler* create() override { return new (std::nothrow) Test_Parser<SOURCE>; }
  void destroy(corvanta::YAJL_Handler* parser) override { delete parser; }
};

class Test_Job : public Job {
 public:
  using Job::Job;

  int run_i(const Object*) override {
    set_job_thread();
    const Value& v = definition().options()->json();
    const Object& o = v.type() == json_spirit::obj_type ? v.get_obj() : empty_;
    Job_Event_Handler events(this);
    events.handle_start_job();
    if (const Array* alerts = json_spirit::object_get_array(o, "alerts"))
      for (auto& a : *alerts) {
        if (a.type() != json_spirit::obj_type) continue;
        int level = 0, code = 0, flags = 0;
        json_spirit::object_get(a.get_obj(), "level", level);
        json_spirit::object_get(a.get_obj(), "code", code);
        json_spirit::object_get(a.get_obj(), "flags", flags);
        const Value* params = json_spirit::object_get_value(a.get_obj(), "params");
        corvanta::write_job_alert(this, level, code, flags, params ? *params : Value(Array()), 1);
      }
    int machines = 0;
    json_spirit::object_get(o, "machines", machines);
    corvanta::VM_Job_Progress_List progress;
    for (int i = 0; i < machines; ++i) {
      corvanta::VM_Job_Progress p;
      p.uuid = "vm-" + std::to_string(i + 1);
      p.name = "machine " + std::to_string(i + 1);
      progress.push_back(p);
    }
    events.handle_vm_progress(progress, state(), false);
    double seconds = 0;
    json_spirit::object_get(o, "seconds", seconds);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!corvanta::job_state_is_canceled(state()) && std::chrono::steady_clock::now() < end) {
      ACE_Time_Value t(0, 50000);
      state_event().wait(&t, 0);
    }
    for (auto& p : progress) {
      p.state = corvanta::VM_Job_Progress::STATE_COMPLETED;
      p.total_bytes = p.processed_bytes = 1024;
    }
    events.handle_vm_progress(progress, state(), true);
    if (const Value* r = json_spirit::object_get_value(o, "result")) set_result("test", *r);
    if (json_spirit::object_get_value(o, "show_source")) {
      const corvanta::Job_Source_Ptr& source = definition().source();
      set_result(
          "source",
          Object{{"id", Value(source->id())},
                 {"name", Value(source->name())},
                 {"parsed", Value(dynamic_cast<const Parsed_Source*>(source.get()) != nullptr)}});
    }
    std::string outcome = "success";
    json_spirit::object_get(o, "outcome", outcome);
    if (corvanta::job_state_is_canceled(state()))
      events.handle_canceled();
    else if (outcome == "failure")
      events.handle_failure(3, "the test asked for a failure");
    else if (outcome == "success")
      events.handle_success();
    complete();
    return 0;
  }

 private:
  const Object empty_;
};

class Test_Job_Creator : public corvanta::Job_Creator {
 public:
  corvanta::Job_Ptr create(const corvanta::Job_Definition& definition) override {
    return corvanta::Job_Ptr(new (std::nothrow) Test_Job(definition));
  }
};

}  // namespace

#define TEST_JOB_FACTORY(NAME, CLASS)                                                     \
  extern "C" void _gobble_##NAME(void* p) {                                               \
    delete static_cast<ACE_Service_Object*>(p);                                           \
  }                                                                                       \
  extern "C" ACE_Service_Object* _make_##NAME(ACE_Service_Object_Exterminator* gobbler) { \
    if (gobbler) *gobbler = _gobble_##NAME;                                               \
    return new (std::nothrow) CLASS;                                                      \
  }

TEST_JOB_FACTORY(Test_Job_Creator, Test_Job_Creator)
TEST_JOB_FACTORY(Test_Source_Parser_Creator, Test_Parser_Creator<true>)
TEST_JOB_FACTORY(Test_Options_Parser_Creator, Test_Parser_Creator<false>)

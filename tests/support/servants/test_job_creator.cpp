// Test_Job_Creator: a job creator service for tests, loaded by the agent from
// a test svc.conf and named in agent.conf ("job_creator"). Its jobs (of any
// type) run on the host's default job thread and do what their options say:
//   "alerts":   [{"level", "code", "flags", "params"}, ...] filed at the start
//   "machines": N machines reported through the progress list (PENDING at
//               the start, COMPLETED at the end)
//   "seconds":  how long the run works before its tasks (ends early once
//               cancelled)
//   "tasks":    servant tasks [{"method", "owner", "weight", "id", "label",
//               "args"}], run through the servant task scheduler (one per
//               method) with "workers" (default 2), "owner_limit",
//               "retries" and "interval", "time_limit", "kill_grace",
//               "weight_limit" (a weight-limit record's name) and
//               "global_mutex"; each task's params are its "args" with the
//               job's "def_id" and, with "with_access_key", the host's
//               access key. A task is a machine of the progress list;
//               its tries, their start times and its last reply (code,
//               times, pid, error) go to the result "test" {"tasks",
//               "succeeded", "failed"}; an error reply (a servant that
//               died, hung, ...) is a try to retry.
//   "result":   a value set as the result "test" (without "tasks")
//   "outcome":  "success" (default), "failure" or "none" (the run reports
//               no outcome); failed tasks make the run fail, a cancel
//               makes it CANCELED.
//   "show_source": the result "source" tells the source's id and name and
//               whether the test source parser made it
//   "show_parts": the result "parts" holds the source's and options' JSON
//               and whether each is the host's own plain value
//               ("source_plain", "options_plain") or a parser service's
// The library also has parser creator services (Test_Source_Parser_Creator,
// Test_Options_Parser_Creator) that a test loads under the module's parser
// names: they keep the text's value and refuse a top-level key "refuse".
#include "host/framework/host_manager.h"
#include "host/framework/job.h"
#include "host/framework/path_conf.h"
#include "host/framework/servant_task_scheduler.h"
#include "host/framework/yajl_handler.h"
#include "host/log.h"
#include "json/lookup.h"

#include <ace/Service_Config.h>
#include <ace/Time_Value.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using corvanta::Job;
using corvanta::Job_Event_Handler;
using corvanta::Servant;
using corvanta::Servant_Task_Scheduler;
using corvanta::VM_Job_Progress;
using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

struct Task_State {
  size_t index = 0;
  std::string method, owner, id, label;
  uint64_t weight = 0;
  Object args;
  int tries = 0;
  int code = -1;  // last try's code; -1 = never ran
  Object last;    // what the last reply said
  Array starts;   // when each answered try started (the reply's "start_us")
};

// The task a scheduler thread is trying (init and result run on the same
// thread, one try after another).
thread_local Task_State* t_current = nullptr;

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
    file_alerts(o);
    bool tasks_ok = true;
    if (const Array* tasks = json_spirit::object_get_array(o, "tasks")) {
      work(o, 0);
      tasks_ok = run_tasks(o, *tasks, events);
    } else {
      run_machines(o, events);
    }
    if (json_spirit::object_get_value(o, "show_source")) {
      const corvanta::Job_Source_Ptr& source = definition().source();
      bool parsed = dynamic_cast<const Parsed_Source*>(source.get()) != nullptr;
      set_result("source", Object{{"id", Value(source->id())},
                                  {"name", Value(source->name())},
                                  {"parsed", Value(parsed)}});
    }
    if (json_spirit::object_get_value(o, "show_parts")) {
      const corvanta::Job_Definition& d = definition();
      set_result("parts",
                 Object{{"source", d.source()->json()},
                        {"options", d.options()->json()},
                        {"source_plain", Value(dynamic_cast<const corvanta::Job_Source_Value*>(
                                                   d.source().get()) != nullptr)},
                        {"options_plain", Value(dynamic_cast<const corvanta::Job_Options_Value*>(
                                                    d.options().get()) != nullptr)}});
    }
    std::string outcome = "success";
    json_spirit::object_get(o, "outcome", outcome);
    if (corvanta::job_state_is_canceled(state()))
      events.handle_canceled();
    else if (!tasks_ok)
      events.handle_failure(1, "%s", failure_.c_str());
    else if (outcome == "failure")
      events.handle_failure(3, "the test asked for a failure");
    else if (outcome == "success")
      events.handle_success();
    complete();
    return 0;
  }

 private:
  void file_alerts(const Object& o) {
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
  }

  // Works for "seconds" (ends early on a cancel).
  void work(const Object& o, double fallback) {
    double seconds = fallback;
    json_spirit::object_get(o, "seconds", seconds);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!corvanta::job_state_is_canceled(state()) && std::chrono::steady_clock::now() < end) {
      ACE_Time_Value t(0, 50000);
      state_event().wait(&t, 0);
    }
  }

  void run_machines(const Object& o, Job_Event_Handler& events) {
    int machines = 0;
    json_spirit::object_get(o, "machines", machines);
    corvanta::VM_Job_Progress_List progress;
    for (int i = 0; i < machines; ++i) {
      VM_Job_Progress p;
      p.uuid = "vm-" + std::to_string(i + 1);
      p.name = "machine " + std::to_string(i + 1);
      progress.push_back(p);
    }
    events.handle_vm_progress(progress, state(), false);
    work(o, 0);
    for (auto& p : progress) {
      p.state = VM_Job_Progress::STATE_COMPLETED;
      p.total_bytes = p.processed_bytes = 1024;
    }
    events.handle_vm_progress(progress, state(), true);
    if (const Value* r = json_spirit::object_get_value(o, "result")) set_result("test", *r);
  }

  // The progress list of the tasks as they stand (caller holds mutex_).
  corvanta::VM_Job_Progress_List progress_locked(bool last) const {
    corvanta::VM_Job_Progress_List list;
    for (auto& t : tasks_) {
      VM_Job_Progress p;
      p.uuid = t.id.empty() ? "task-" + std::to_string(t.index + 1) : t.id;
      p.name = t.label.empty() ? t.method : t.label;
      p.title = t.method;
      auto s = states_.find(t.index);
      p.state = s == states_.end() ? VM_Job_Progress::STATE_PENDING : s->second;
      if (last && p.state == VM_Job_Progress::STATE_PENDING)
        p.state = t.tries ? VM_Job_Progress::STATE_FAILED : VM_Job_Progress::STATE_SKIPPED;
      if (last && p.state == VM_Job_Progress::STATE_RUNNING)
        p.state = VM_Job_Progress::STATE_FAILED;
      p.status = t.code < 0 ? "" : "code " + std::to_string(t.code);
      list.push_back(p);
    }
    return list;
  }

  // Builds and hands on the list in one step: two scheduler threads reporting
  // at once must not let the older list land last.
  void report(bool last) {
    std::lock_guard<std::mutex> reporting(report_mutex_);
    corvanta::VM_Job_Progress_List list;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      list = progress_locked(last);
    }
    Job_Event_Handler(this).handle_vm_progress(list, state(), last);
  }

  bool run_tasks(const Object& o, const Array& tasks, Job_Event_Handler&) {
    for (auto& e : tasks) {
      if (e.type() != json_spirit::obj_type) continue;
      const Object& t = e.get_obj();
      Task_State s;
      s.index = tasks_.size();
      json_spirit::object_get(t, "method", s.method);
      json_spirit::object_get(t, "owner", s.owner);
      json_spirit::object_get(t, "id", s.id);
      json_spirit::object_get(t, "label", s.label);
      json_spirit::object_get(t, "weight", s.weight);
      json_spirit::object_get(t, "args", s.args);
      s.args.set("def_id", definition().id());
      if (json_spirit::object_get_value(o, "with_access_key"))
        s.args.set("access_key",
                   json_spirit::Secure_String(corvanta::Host_Manager::instance()->access_key()));
      tasks_.push_back(std::move(s));
    }
    report(false);
    uint64_t workers = 2, owner_limit = 0;
    int retries = 0, interval = 0, time_limit = 0, kill_grace = 30;
    json_spirit::object_get(o, "workers", workers);
    json_spirit::object_get(o, "owner_limit", owner_limit);
    json_spirit::object_get(o, "retries", retries);
    json_spirit::object_get(o, "interval", interval);
    json_spirit::object_get(o, "time_limit", time_limit);
    json_spirit::object_get(o, "kill_grace", kill_grace);
    std::string weight_limit, conf;
    json_spirit::object_get(o, "weight_limit", weight_limit);
    bool global_mutex = false;
    json_spirit::object_get(o, "global_mutex", global_mutex);
    conf = corvanta::Path_Conf("/etc/opt/nexaris/corvanta/$COMPONENT/servant", "cnware", false,
                               "svc.conf", 0750)
               .str();
    // One scheduler per method.
    std::map<std::string, std::unique_ptr<Servant_Task_Scheduler>> schedulers;
    for (auto& t : tasks_) {
      auto& s = schedulers[t.method];
      if (!s) {
        s = std::make_unique<Servant_Task_Scheduler>(t.method, 1024);
        bool ok =
            s->register_stop_callback([this] { return corvanta::job_state_is_canceled(state()); });
        if (owner_limit) ok = s->enable_owner_limit(owner_limit) && ok;
        if (retries > 0)
          ok = s->enable_retry(static_cast<unsigned>(retries), static_cast<unsigned>(interval)) &&
               ok;
        if (!weight_limit.empty()) ok = s->enable_weight_limit(weight_limit) && ok;
        if (global_mutex) ok = s->enable_global_mutex() && ok;
        s->set_time_limit(static_cast<unsigned>(std::max(time_limit, 0)));
        s->set_kill_grace(static_cast<unsigned>(std::max(kill_grace, 0)));
        if (!ok) {
          failure_ = "the servant task scheduler of " + t.method + " cannot be set up";
          return false;
        }
      }
      Object params = t.args;
      params.set("task", static_cast<uint64_t>(t.index));
      s->enqueue_task(Value(std::move(params)), t.owner, t.weight, t.label, t.id);
    }
    for (auto& s : schedulers) {
      bool ok = s.second->activate(
          workers,
          [this, conf](Servant& servant, const Value& task) { return init(servant, task, conf); },
          [this](const Object& reply) { return result(reply); });
      if (!ok) {
        failure_ = "the servant task scheduler of " + s.first + " cannot start";
        return false;
      }
    }
    for (auto& s : schedulers) s.second->wait();
    report(true);
    Array list;
    size_t succeeded = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& t : tasks_) {
        Object r = t.last;
        r.set("id", t.id);
        r.set("label", t.label);
        r.set("method", t.method);
        r.set("owner", t.owner);
        r.set("weight", t.weight);
        r.set("tries", t.tries);
        r.set("starts", t.starts);
        r.set("code", t.code);
        list.push_back(Value(std::move(r)));
        if (t.code == 0) ++succeeded;
      }
      failed_ = tasks_.size() - succeeded;
    }
    Object result;
    if (const Value* r = json_spirit::object_get_value(o, "result")) result.set("given", *r);
    result.set("tasks", std::move(list));
    result.set("succeeded", static_cast<uint64_t>(succeeded));
    result.set("failed", static_cast<uint64_t>(failed_));
    set_result("test", Value(std::move(result)));
    failure_ = std::to_string(failed_) + " of " + std::to_string(tasks_.size()) + " tasks failed";
    return failed_ == 0;
  }

  bool init(Servant& servant, const Value& task, const std::string& conf) {
    uint64_t index = 0;
    if (task.type() != json_spirit::obj_type ||
        !json_spirit::object_get(task.get_obj(), "task", index) || index >= tasks_.size())
      return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      t_current = &tasks_[index];
      ++t_current->tries;
      states_[index] = VM_Job_Progress::STATE_RUNNING;
    }
    servant.reset("starter", conf, nullptr, nullptr, "test-" + definition().id());
    servant.set_log_msg_callback(log_msg_callback());
    report(false);
    return true;
  }

  int result(const Object& reply) {
    Task_State* t = t_current;
    t_current = nullptr;
    int code = Servant_Task_Scheduler::CODE_FAILED_RETRY;
    Object last;
    if (const Object* r = json_spirit::object_get_object(reply, "result")) {
      json_spirit::object_get(*r, "code", code);
      for (const char* k : {"start_us", "end_us", "pid", "canceled", "try"})
        if (const Value* v = json_spirit::object_get_value(*r, k)) last.set(k, *v);
    } else if (const Object* e = json_spirit::object_get_object(reply, "error")) {
      std::string message;
      json_spirit::object_get(*e, "message", message);
      last.set("error", message);
    }
    if (!t) return Servant_Task_Scheduler::CODE_FAILED;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      t->code = code;
      if (const Value* start = json_spirit::object_get_value(last, "start_us"))
        t->starts.push_back(*start);
      t->last = std::move(last);
      states_[t->index] = code == 0   ? VM_Job_Progress::STATE_COMPLETED
                          : code == 2 ? VM_Job_Progress::STATE_PENDING
                                      : VM_Job_Progress::STATE_FAILED;
    }
    report(false);
    return code;
  }

  const Object empty_;
  std::mutex report_mutex_;  // taken before mutex_
  std::mutex mutex_;
  std::vector<Task_State> tasks_;
  std::map<size_t, int32_t> states_;
  size_t failed_ = 0;
  std::string failure_;  // why the tasks failed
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

// Helpers of the servant scheduler tests: the root a scheduler runs in (a
// private CORVANTA_ROOT with the test servant configuration and the built
// corvanta-servant), the weight-limit record, and the intervals that servants
// report, to measure what ran at once.
#pragma once

#include "host/framework/servant_task_scheduler.h"
#include "json/lookup.h"
#include "tests/support/servants/servant_conf.h"
#include "tests/support/temp_root.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace servant_test {

// What one servant reported: when it ran and with what weight.
struct Interval {
  int64_t start_us = 0, end_us = 0;
  uint64_t weight = 0;
  std::string owner, id;
};

// The largest sum of weights (count, with weight 1 each when by_count) of
// intervals that overlap at one moment; an interval ending at t does not
// overlap one starting at t.
inline uint64_t max_overlap(const std::vector<Interval>& all, bool by_count = false) {
  std::vector<std::pair<int64_t, int64_t>> events;  // (time, +w at start / -w at end)
  for (auto& i : all) {
    int64_t w = by_count ? 1 : static_cast<int64_t>(i.weight);
    events.push_back({i.start_us, w});
    events.push_back({i.end_us, -w});
  }
  std::sort(events.begin(), events.end());  // at one time, ends (negative) first
  int64_t now = 0, most = 0;
  for (auto& e : events) most = std::max(most, now += e.second);
  return static_cast<uint64_t>(most);
}

// The interval of a test servant's reply (zero when the reply has none).
inline Interval interval_of(const json_spirit::Object& reply) {
  Interval i;
  const json_spirit::Object* r = json_spirit::object_get_object(reply, "result");
  if (!r) return i;
  json_spirit::object_get(*r, "start_us", i.start_us);
  json_spirit::object_get(*r, "end_us", i.end_us);
  if (const json_spirit::Object* p = json_spirit::object_get_object(*r, "params")) {
    json_spirit::object_get(*p, "weight", i.weight);
    json_spirit::object_get(*p, "owner", i.owner);
    json_spirit::object_get(*p, "id", i.id);
  }
  return i;
}

// Init for the test servants: the servant named after the task's "name"
// (default "servant"), with the given configuration.
inline corvanta::Servant_Task_Scheduler::Init servant_init(const std::string& conf) {
  return [conf](corvanta::Servant& servant, const json_spirit::Value& task) {
    std::string name = "servant";
    json_spirit::object_get(task.get_obj(), "name", name);
    servant.reset("starter", conf, nullptr, nullptr, name);
    return true;
  };
}

// The result code of a reply: the result's "code", 1 for an error reply.
inline int reply_code(const json_spirit::Object& reply) {
  const json_spirit::Object* r = json_spirit::object_get_object(reply, "result");
  int code = 1;
  if (r) json_spirit::object_get(*r, "code", code);
  return code;
}

// Writes the weight-limit record under the root with the given limit.
inline bool write_weight_limit(const test_support::Temp_Root& root, const std::string& name,
                               int32_t limit) {
  std::string text(4096, '\0');
  std::copy(reinterpret_cast<const char*>(&limit), reinterpret_cast<const char*>(&limit) + 4,
            text.begin());
  return root.write("var/opt/nexaris/corvanta/agent/weight-limit/" + name, text);
}

}  // namespace servant_test

// A second process running a servant scheduler, for the tests that need two
// processes on one machine: servant_scheduler_child CONF OUT SECONDS WEIGHT...
// runs one test.sleep task per weight (4 workers, the weight limit of
// "cnware_limit_weight.lock") and writes "weight start_us end_us code" per
// reply to OUT. CORVANTA_ROOT and CORVANTA_SERVANT_PROGRAM come from the
// environment. Prints "activated" once its tasks are queued and running.
#include "tests/integration/host/framework/servant_test_util.h"

#include <cstdio>
#include <fstream>

using namespace corvanta;

int main(int argc, char** argv) {
  if (argc < 5) {
    fputs("Usage: servant_scheduler_child CONF OUT SECONDS WEIGHT...\n", stderr);
    return 2;
  }
  std::string conf = argv[1], out = argv[2];
  double seconds = atof(argv[3]);
  Servant_Task_Scheduler scheduler("test.sleep", 1024);
  if (!scheduler.enable_weight_limit("cnware_limit_weight.lock")) return 3;
  for (int i = 4; i < argc; ++i) {
    json_spirit::Object task;
    task.set("seconds", seconds);
    task.set("weight", static_cast<uint64_t>(atoll(argv[i])));
    task.set("name", "child-" + std::to_string(i));
    if (!scheduler.enqueue_task(json_spirit::Value(task), "owner", atoll(argv[i]), "child",
                                "child-" + std::to_string(i)))
      return 4;
  }
  std::vector<std::string> lines;
  if (!scheduler.activate(
          4, servant_test::servant_init(conf), [&](const json_spirit::Object& reply) {
            auto i = servant_test::interval_of(reply);
            int code = servant_test::reply_code(reply);
            lines.push_back(std::to_string(i.weight) + " " + std::to_string(i.start_us) + " " +
                            std::to_string(i.end_us) + " " + std::to_string(code));
            return code;
          }))
    return 5;
  printf("activated\n");
  fflush(stdout);
  scheduler.wait();
  std::ofstream f(out);
  for (auto& l : lines) f << l << "\n";
  return f ? 0 : 6;
}

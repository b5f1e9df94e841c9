// CNware tasks: starting them and waiting for them to end.
#include "host/exponential_backoff_iterator.h"
#include "host/log.h"
#include "module/client/api_service.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace cnware {

using corvanta::HTTP_Request;

namespace {

// Back-off of task polls: 1-second slots, doubling without jitter up to the
// longest delay, so a task's end is seen within a minute however long it ran.
constexpr uint64_t TASK_POLL_SLOT = 1;
constexpr uint64_t TASK_POLL_LIMIT = 4294967295u;
constexpr uint64_t TASK_POLL_MAX_DELAY = 60;
// The iterator's cap is an exponent (delays of slot * (2^k - 1) seconds): the
// first capped delay already reaches the longest delay, which then clips it.
constexpr unsigned TASK_POLL_EXPONENT_CAP = 6;
static_assert(TASK_POLL_SLOT * ((uint64_t{1} << TASK_POLL_EXPONENT_CAP) - 1) >= TASK_POLL_MAX_DELAY,
              "the back-off must reach the longest delay");

}  // namespace

bool API_Service::send_for_task(API_Request& req, std::string& task_id, Error* error) {
  API_Response_T<Task_Identity> rsp;
  if (!send_request(req, rsp, error)) return false;
  task_id = rsp.get().id;
  return true;
}

bool API_Service::create_task(const std::string& path, int method, const Condition& cond,
                              std::string& task_id, Error* error) {
  API_Request req(method, path);
  if (!cond.empty() && !req.add_parameters(cond.get_cond())) return false;
  return send_for_task(req, task_id, error);
}

bool API_Service::create_task(const std::string& path, int method, Error* error) {
  API_Request req(method, path);
  API_Response rsp(false);
  return send_request(req, rsp, error);
}

bool API_Service::run_task(const std::string& path, int method, const Condition& cond,
                           Error* error) {
  std::string task_id;
  return create_task(path, method, cond, task_id, error) && wait_task(task_id, error);
}

void API_Service::sleep_seconds(uint64_t seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

bool API_Service::wait_task(const std::string& task_id, Error* error) {
  Task task;
  const std::string path = generate_uri(QUERY_TASK, {{"taskId", task_id}});
  for (corvanta::Exponential_Backoff_Iterator
           it(TASK_POLL_SLOT, TASK_POLL_LIMIT, TASK_POLL_EXPONENT_CAP, false),
       end;
       it != end; ++it) {
    const uint64_t delay = std::min(*it, TASK_POLL_MAX_DELAY);
    task = Task();
    if (!query_resource(path, task, error)) return false;
    switch (task.status) {
      case Task::Status::INITIAL:
      case Task::Status::STARTED:
        sleep_seconds(delay);
        continue;
      case Task::Status::SUCCESS:
        return true;
      case Task::Status::CANCELED:
      case Task::Status::FAILED:
        break;
      default:
        return false;
    }
    break;
  }
  std::string detail = task.details.empty() ? "unkown error" : task.details.back().message;
  if (error) {
    *error = Error();
    error->status = static_cast<int>(task.status);
    error->message = "task " + task.name + ", code " + detail;
  } else {
    VLOG_ERROR("Failed to wait task %s finish, %s.\n", task.name.c_str(), detail.c_str());
  }
  return false;
}

}  // namespace cnware

// CNware tasks: starting them and waiting for them to end.
#include "host/exponential_backoff_iterator.h"
#include "host/log.h"
#include "module/client/api_service.h"

#include <chrono>
#include <thread>

namespace cnware {

using corvanta::HTTP_Request;

namespace {

// Back-off of task polls: 1-second slots, doubling without jitter.
constexpr uint64_t TASK_POLL_SLOT = 1;
constexpr uint64_t TASK_POLL_LIMIT = 4294967295u;
constexpr unsigned TASK_POLL_CAP = 60;
// Polls further apart than this are worth a warning.
constexpr uint64_t TASK_POLL_WARN = 60;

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
           it(TASK_POLL_SLOT, TASK_POLL_LIMIT, TASK_POLL_CAP, false),
       end;
       it != end; ++it) {
    uint64_t delay = *it;
    if (delay > TASK_POLL_WARN)
      VLOG_WARNING("From last task[%s] check has passed %u seconds.\n", task_id.c_str(),
                   static_cast<unsigned>(delay));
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

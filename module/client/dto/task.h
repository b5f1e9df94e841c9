// CNware asynchronous tasks: Task (the state of a task, polled until it
// ends) and Task_Identity (the id returned by every operation that starts
// one). Load only. Plain records; not synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cnware {

struct Task {
  using Status = Task_Status;

  // One progress or error message of a task.
  struct Detail {
    uint64_t id = 0;
    std::string message;

    bool operator<<(const Object& obj);
  };

  std::string id;
  std::string name;
  std::string description;
  std::string code;
  Status status = Status::INITIAL;
  int step_count = 0;
  int step_index = 0;
  std::vector<Detail> details;  // key "taskDetails"

  bool operator<<(const Object& obj);
};

// The id is read from "taskId" or "data"/"taskId"; the nested one wins.
struct Task_Identity {
  std::string id;

  bool operator<<(const Object& obj);
};

}  // namespace cnware

/*
 * Loads CNware task state and task ids from JSON; there is no writer. A Task reads its details
 * array by pointer and converts each element into a Detail.
 */
#include "module/client/dto/task.h"

namespace cnware {

using namespace json_spirit;

bool Task::Detail::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load task details, %s.\n",
                     [&] { extract_or_throw(obj)("id", id)("message", message); });
}

bool Task::operator<<(const Object& obj) {
  return CNWARE_LOAD("Failed to load task, %s.\n", [&] {
    const Array* details_arr = nullptr;
    // Only stepCount and stepIndex are optional; taskDetails is required, so details_arr is set
    // before it is dereferenced.
    extract_or_throw(obj)("id", id)("name", name)("description", description)("code", code)(
        "status", status)("stepCount", step_count, FG_NOTHROW)("stepIndex", step_index, FG_NOTHROW)(
        "taskDetails", details_arr);
    trans_array_to_throw(details, *details_arr);
  });
}

bool Task_Identity::operator<<(const Object& obj) {
  // pextract takes slash paths rather than keys, which lets the id nested under "data" be reached.
  // Both paths bind the same field.
  return CNWARE_LOAD("Failed to load task, %s.\n",
                     [&] { pextract(obj)("/taskId", id)("/data/taskId", id); });
}

}  // namespace cnware

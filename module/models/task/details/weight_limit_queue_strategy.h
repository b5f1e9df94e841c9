// The weight-limit record: a shared 4096-byte file whose first 4 bytes hold
// the number of device slots (signed 32-bit, machine byte order) that machine
// tasks may use at once across every job and process of the machine. It lives
// under the component's "weight-limit" directory. Written once per open,
// never locked; schedulers read it.
#pragma once

#include "module/velo/mem_map_handle.h"

#include <cstdint>
#include <string>

struct Weight_Limit_Path {
  static const char* prefix() { return "weight-limit"; }
};

using Weight_Limit_Handle = velo::Mem_Map_Handle<int32_t, Weight_Limit_Path>;

// Opens (creating, close-on-exec, directories mode 0750) the record name and
// stores limit in it. False when it cannot be mapped (logged).
bool create_weight_limit(const std::string& name, int32_t limit, Weight_Limit_Handle& handle);

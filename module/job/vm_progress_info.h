// VM_Progress_Info: the progress of one machine of a job, a 4096-byte record
// file shared between the servant that works on the machine (the writer) and
// the job process (the reader), under "act/cnware/<def id>/<machine id>" of
// the agent's state directory. Never locked: every field is a whole aligned
// value written at once; processed_bytes is added to atomically because the
// worker threads of one servant add to it concurrently.
#pragma once

#include "module/velo/mem_map_handle.h"

#include <cstdint>
#include <ctime>

namespace cnware {

struct VM_Progress_Info {
  enum State : int32_t {
    STATE_PENDING = 0,
    STATE_RUNNING = 1,
    STATE_COMPLETED = 2,
    STATE_FAILED = 3,
    STATE_SKIPPED = 4,
  };

  uint64_t total_bytes;
  uint64_t processed_bytes;
  int32_t virtual_disk_count;
  int32_t processed_virtual_disk_count;
  int64_t start_time;
  int64_t end_time;
  int32_t state;
};
static_assert(sizeof(VM_Progress_Info) == 48, "the shared record's layout is fixed");

struct VM_Progress_Info_Path {
  static const char* prefix() { return "act/cnware"; }
};

// Stores into and adds to a field of the shared record: whole aligned
// values, atomically.
template <typename T, typename V>
void progress_put(T& field, V value) {
  __atomic_store_n(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}
template <typename T, typename V>
void progress_add(T& field, V value) {
  __atomic_add_fetch(&field, static_cast<T>(value), __ATOMIC_RELAXED);
}

// open_record(def_id, vm_id, flags, 0750).
using VM_Progress_Info_Handle = velo::Mem_Map_Handle<VM_Progress_Info, VM_Progress_Info_Path>;

}  // namespace cnware

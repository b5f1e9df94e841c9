// Mem_Map_Handle: the module's shared memory-mapped record files: the host's
// Mapped_Record (host/framework/mapped_record.h) whose empty record names
// fail the module's internal check. A handle is used by one thread.
#pragma once

#include "host/framework/mapped_record.h"
#include "module/velo/check.h"

#include <cstddef>
#include <string>

namespace velo {

template <typename T, typename Path_Traits, size_t SIZE = 4096>
class Mem_Map_Handle : public corvanta::Mapped_Record<T, Path_Traits, SIZE> {
 protected:
  bool named(const std::string& name, const char* what) const override {
    return !name.empty() ||
           check_failed(__FILE__, __LINE__, std::string(what) + " is NULL or \"\"");
  }
};

}  // namespace velo

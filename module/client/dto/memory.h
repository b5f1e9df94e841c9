// Memory records of a machine: Memory (as CNware reports it) and
// Memory_Setting (as the module sends it). Plain records; not synchronised.
#pragma once

#include "module/json_binding/json_binding.h"

#include <cstdint>
#include <string>

namespace cnware {

// Members shared by Memory and Memory_Setting, bound under the same keys.
struct Memory_Common {
  bool is_huge_pages = false;
  int locked = 0;
  std::string mode;
  std::string node_set;

 protected:
  void bind_common(json_spirit::Extractor& ex);
  void dump_common(Object& obj) const;
};

struct Memory : Memory_Common {
  bool auto_mem = false;
  int64_t memory = 0;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct Memory_Setting : Memory_Common {
  Memory_Setting() = default;
  // The setting that recreates the memory of an existing machine.
  explicit Memory_Setting(const Memory& memory) : Memory_Common(memory) {}

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware

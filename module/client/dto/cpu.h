// CPU records of a machine: CPU (as CNware reports it) and CPU_Setting (as
// the module sends it to create a machine). Plain records; not synchronised.
#pragma once

#include "module/common/value_names.h"
#include "module/json_binding/json_binding.h"

#include <string>
#include <vector>

namespace cnware {

// One vCPU pinned to host CPUs.
struct Bind_CPU {
  std::string cpus;
  std::string vcpu;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

// Members shared by CPU and CPU_Setting, bound under the same keys.
struct CPU_Common {
  CPU_Arch arch = CPU_Arch::CPU_64BIT;
  std::vector<Bind_CPU> bind_cpus;
  int cores = 0;
  int current = 0;
  int guarantees = 0;  // CNware spells the key "gurantees"
  CPU_Mode mode = CPU_Mode::HOST_MATCH;
  int quota = 0;
  Priority shares = Priority::MIDDLE;
  int sockets = 0;

 protected:
  // Binds the shared keys in key order; bind_cpus is the "bindCpu" array to
  // convert after the remaining scalars.
  void bind_common(json_spirit::Extractor& ex, const Array*& bind_cpus_array);
  void load_bind_cpus(const Array* bind_cpus_array);
  void dump_common(Object& obj) const;
};

struct CPU : CPU_Common {
  int threads = 0;
  int vcpus = 0;

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

struct CPU_Setting : CPU_Common {
  CPU_Setting() = default;
  // The setting that recreates the CPU of an existing machine.
  explicit CPU_Setting(const CPU& cpu) : CPU_Common(cpu) {}

  bool operator<<(const Object& obj);
  void operator>>(Object& obj) const;
};

}  // namespace cnware
